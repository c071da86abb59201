// The program's own work files: tavrin.bin (the profile), tav.tmp (its old rewrite name), TAVRIN.TMP and
// TAVRIN.RET (the result file), all in the current directory. A download or a profile dump
// written into one of them would be lost to the program's own next write, or would destroy the
// profile, while the run reported success; the front end refuses such output names.
#ifndef WORKFILES_H
#define WORKFILES_H

// True when szName is, or would become, one of the work files: named by any path that leads to
// the current directory, through symbolic links (a dangling one included), as a hard link to an
// existing work file, or in another letter case (DOS names, and case-blind host file systems,
// make TAVRIN.BIN the same file as tavrin.bin).
bool NamesAWorkFile(const char* szName);

// True when szName is, or would become, a work file or the run's output file szOutput (null: no
// output): by identity, or by the same name in the same directory (pc::namesSameFile). The report
// and the wire trace are refused such names.
bool NamesARunFile(const char* szName, const char* szOutput);

#endif
