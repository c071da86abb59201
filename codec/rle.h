// RLE: the run-length codec of package data.
//
// Encoded format (0xFE is the only marker; the 16-bit count is written low byte first):
//
//   b            (b != 0xFE)              one b
//   FE FE                                 one 0xFE
//   FE n c       (n = 0x01..0xFD, 0xFF)   n + 1 copies of c
//   FE 00 lo hi c                         (lo + 256 * hi) + 1 copies of c, 1 to 65536
//
// Both directions work as streams. The encoder takes its input in any number of Compress calls and
// keeps the last byte (and its count) pending until the stream goes on or CloseCompression ends it.
// The decoder takes its input in pieces (StartDecompression) and delivers its output in pieces of at
// most outputSize bytes (Decompress); a code may be split between two input pieces at any byte.
//
// The members are public and in this order on purpose: the package store saves rleState before
// SetOutput (which clears it) and puts it back afterwards, so that a code split between two packages
// is decoded whole.
#ifndef RLE_H
#define RLE_H

#include "time/types.h"

class RLE {
  public:
    // Decoder states held in rleState. Transitions, one input byte per step except in state 5:
    //
    //   0 between codes  --x != FE--> write x, stay 0      --FE--> 1
    //   1 marker read    --00--> 2    --FE--> write FE, 0   --n--> rep = n, 4
    //   2 count low      --lo--> rep = lo, 3
    //   3 count high     --hi--> rep += 256 * hi, 4
    //   4 byte to repeat --c--> lastChar = c, write c once, 5 (carried on at once while there is room)
    //   5 writing a run  (reads no input) write up to rep copies of lastChar; when rep is spent, 0
    //
    // Any other value acts as 0. The encoder uses only 0 (nothing pending) and 1 (lastChar pending).
    enum : WORD {
        kBetweenCodes = 0,
        kMarkerRead = 1,
        kCountLow = 2,
        kCountHigh = 3,
        kRunByte = 4,
        kWritingRun = 5,
    };
    enum : WORD { kNothingPending = 0, kBytePending = 1 };
    static constexpr unsigned char kMarker = 0xFE;

    unsigned char* output;       // output buffer, not owned
    WORD outputIndex;            // bytes placed in output so far (position of the next one)
    WORD rleState;               // see the states above
    unsigned char lastChar;      // encoder: pending byte; decoder: byte being repeated
    WORD rep;                    // encoder: further copies of lastChar seen; decoder: copies still to write
    const unsigned char* input;  // decoder's current input piece, not owned
    WORD inputSize;              // length of that piece
    WORD inputIndex;             // position of the next input byte
    WORD outputSize;             // capacity of output

    RLE();

    // Sets the output buffer, outputIndex = 0, and clears rleState (lastChar and rep are kept).
    // A size above 65535 is taken as 65535. Both directions need rleState put back after this call
    // when a stream goes on into a new buffer: the decoder to finish a split code, the encoder to keep
    // its pending byte.
    void SetOutput(unsigned char* ptrOut, unsigned int size);

    // Sets the next input piece for Decompress; the decoder state is kept, so a code begun at the end
    // of the previous piece is finished from this one. A piece holds at most 65535 bytes; a longer one
    // must be given in several pieces (only its first 65535 bytes would be read).
    void StartDecompression(const unsigned char* bufIn, unsigned int readSize);

    // Decodes from the current input piece into output until the piece is used up or output is full.
    // With clrOutput, outputIndex is set to 0 first, so output[0 .. outputIndex - 1] is exactly what
    // this call produced. Returns false, without touching outputIndex, when the piece is used up and
    // no run is being written; true otherwise (call again and use the output each time; a true call
    // may produce nothing, for instance when it only consumed a marker).
    // When output has no room at all (outputSize 0, or a full output and clrOutput false) nothing is
    // read or written and the result is false: no progress is possible until the caller makes room.
    bool Decompress(bool clrOutput);

    // Encodes size bytes, appending the codes to output at outputIndex. No code stands for more than
    // maxRLELength + 1 bytes (maxRLELength above 65535 is taken as 65535; 0 and 1 still let a pair of
    // equal bytes be one code). The caller provides room for the worst case: two output bytes per
    // input byte when maxRLELength >= 2, five per two input bytes when it is 0 or 1. Codes that do not
    // fit are not stored, but outputIndex still counts them (up to 65535), so outputIndex > outputSize
    // tells the caller that the buffer was too small.
    void Compress(const unsigned char* ptr, unsigned int size, unsigned int maxRLELength);

    // Writes whatever is pending and ends the stream (rleState = 0).
    void CloseCompression();

    // How many of the first size bytes at ptr equal c before the first one that does not.
    static unsigned int Repetitions(const unsigned char* ptr, unsigned char c, unsigned int size);

  private:
    void Put(unsigned char byte);
    void Put(const unsigned char* bytes, unsigned int count);
    void PutPending();
};

#endif
