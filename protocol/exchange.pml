/*
 * The package exchange of one transfer (dwprot.cpp: Download and Reply), with the printer's
 * sender as the simulated printer plays it, over a line that loses, spoils and doubles packages
 * and control packages. Checked with spin by scripts/model.sh:
 *   - no package is stored twice and none is skipped (the host stores packages 1 .. N-1 in order;
 *     package 0, the header, never);
 *   - every run ends, in success with every package stored, or in a reported failure with a
 *     prefix stored; never in a deadlock.
 * The transfer has N packages, more than 256, so the sequence byte wraps at 255 to 0 in it.
 *
 * What the model abstracts:
 *   - Data: a package is its kind (whole, or spoilt: a wrong CRC), its sequence byte, and a ghost
 *     index (its true position in the transfer) used only by the assertions. The last package is
 *     the short one; every other is full. Length fields above 4096 and gaps inside a package are
 *     packages the UART driver drops: the same as a lost package here.
 *   - Time: there is no clock. The printer's one-second resend timer may fire whenever no control
 *     package is waiting for it (earlier than the real one, never later), so late acknowledgements
 *     are covered. The host's 180-second limit fires only when nothing else can happen (spin's
 *     timeout), which is when it does: the printer has given up. The 6-second closing wait may end
 *     at any moment after the short package has been accepted.
 *   - The line: FIFO, as a serial cable is; each fault costs one of MAXFAULTS, so the model is
 *     finite, and faults hit the first packages and those around the wrap and at the end (see
 *     FAULTABLE).
 *   - The printer hears an acknowledgement only with the next package's sequence, and a refusal
 *     with the sequence of the package before (or any, for package 0, or its own once it has sent
 *     the package more than once); it gives up after TRIES unanswered sends of one package.
 */

#define N 258
#define TRIES 3
#define MAXFAULTS 3
/* Packages that faults may hit: the first ones, and the last ones, around the wrap of the
 * sequence byte (index 255 is sequence 255, 256 is 0) up to the short one. In between, every
 * package takes the same steps with another sequence byte; faults there only add states. */
#define FAULTABLE(i) ((i) < 3 || (i) >= N - 6)

mtype = { WHOLE, SPOILT, ACK, NAK, GARBLED, RECEIVING, CLOSING_WAIT };

chan toHost = [3] of { mtype, byte, int };   /* kind, sequence byte, ghost index */
chan toPrinter = [3] of { mtype, byte };     /* ACK, NAK or GARBLED; sequence byte */

byte faults = 0;
int stored = 1;      /* the index of the next package the host must store */
int result = -1;     /* the host's result: 0 done, 1 failed */
bool printerEnded = false;

/* One package onto the line: through, spoilt, lost or doubled. Bytes sent to a receiver that
 * has stopped reading (its buffer full) are lost as well. */
inline wirePackage(seq, index) {
    if
    :: full(toHost) -> skip
    :: nfull(toHost) -> toHost!WHOLE, seq, index
    :: nfull(toHost) && faults < MAXFAULTS && FAULTABLE(index) -> faults++; toHost!SPOILT, seq, index
    :: faults < MAXFAULTS && FAULTABLE(index) -> faults++
    :: faults < MAXFAULTS && FAULTABLE(index) && len(toHost) < 2 ->
        faults++; toHost!WHOLE, seq, index; toHost!WHOLE, seq, index
    fi
}

/* A control package onto the line, in answer to the package with ghost index `index`. */
inline wireControl(command, seq, index) {
    if
    :: full(toPrinter) -> skip
    :: nfull(toPrinter) -> toPrinter!command, seq
    :: nfull(toPrinter) && faults < MAXFAULTS && FAULTABLE(index) -> faults++; toPrinter!GARBLED, seq
    :: faults < MAXFAULTS && FAULTABLE(index) -> faults++
    :: faults < MAXFAULTS && FAULTABLE(index) && len(toPrinter) < 2 ->
        faults++; toPrinter!command, seq; toPrinter!command, seq
    fi
}

proctype Printer() {
    int index = 0;       /* the package in hand */
    byte tries = 0;      /* its sends so far */
    byte previousSends = 0;
    mtype c;
    byte s;
send:
    tries++;
    wirePackage(index % 256, index);
end_waiting:
    do
    :: toPrinter?c, s ->
        if
        :: c == ACK && s == (index + 1) % 256 ->
            if
            :: index == N - 1 -> goto ended
            :: else -> index++; previousSends = tries; tries = 0; goto send
            fi
        :: c == NAK && (s == (index + 255) % 256 || index == 0 || (s == index % 256 && tries > 1)) ->
            goto send
        :: else -> skip  /* not heard: a garbled one, or an answer to an earlier copy */
        fi
    :: empty(toPrinter) && len(toHost) < 2 ->  /* the resend timer */
        if
        :: tries < TRIES -> goto send
        :: else -> goto ended  /* gives the transfer up */
        fi
    od;
ended:
    printerEnded = true
}

/* The host's transfer, in the states of Download (ETransferState in dwprot.h): RECEIVING and
 * CLOSING_WAIT are the live states, the labels done and failed are Done and Failed. Each turn of
 * the loop is one TransferStep: a package taken, the closing wait over, or the silence limit. */
proctype Host() {
    mtype state = RECEIVING;
    byte expected = 0;          /* byExpected */
    byte lastAccepted = 0;      /* m_bySequence */
    bool openingTaken = false;  /* bOpeningTaken */
    bool repeat;
    mtype k;
    byte s;
    int i;
    do
    :: toHost?k, s, i ->
        if
        :: k == SPOILT -> wireControl(NAK, lastAccepted, i)
        :: k == WHOLE ->
            if
            :: s == expected -> repeat = false
            :: s == (expected + 255) % 256 -> repeat = true
            :: else -> result = 1; goto failed  /* out of sequence: no reply */
            fi;
            lastAccepted = s;
            wireControl(ACK, (s + 1) % 256, i);
            expected = (s + 1) % 256;
            if
            :: s == 0 && !openingTaken ->
                assert(i == 0);
                openingTaken = true
            :: else ->
                if
                :: !repeat -> assert(i == stored); stored++
                :: else -> assert(i == stored - 1)
                fi
            fi;
            if
            :: i == N - 1 -> state = CLOSING_WAIT  /* the short package */
            :: else -> skip
            fi
        fi
    :: state == CLOSING_WAIT -> result = 0; goto done  /* the closing wait is over */
    :: timeout -> assert(state == RECEIVING); result = 1; goto failed  /* 180 s without a package */
    od;
failed:
done:
    assert(result == 1 || stored == N)
}

init {
    atomic {
        run Printer();
        run Host()
    }
}
