// The command line of TAVRIN: the usage text, the argument checks and the dispatch of one run.
//
//   TAVRIN                                   usage text, status 4
//   TAVRIN /v | /V                           version line, status 0
//   TAVRIN /? | -h                           usage text, status 0
//   TAVRIN xpbin FILE                        the profile as text into FILE, status 0
//   TAVRIN COM [IRQ] FILE TYPE [INI FIN [USER]]  one download into FILE, its result as status
//
// TYPE 0: whole MFD; 1: MFD from date INI to date FIN (DDMMAA); 2: MFD from COO INI to COO FIN of
// user USER; 3: MF. Every run ends in MFDExit with its status.
#ifndef TAVRIN_H
#define TAVRIN_H

// Runs one command line on the installed machine (pc::install) and ends the process through
// MFDExit; never returns. argv[argc] must be null.
[[noreturn]] void RunTavrin(int argc, char* argv[]);

// The file the command line would write: the output file of a download, the dump of xpbin; null
// when it names none. Nothing is checked.
const char* OutputArgument(int argc, char* argv[]);

// Prints the usage text.
void Help();

// True when every character of Origem is an ASCII digit; true for the empty text.
bool IsNumeric(char* Origem);

#endif
