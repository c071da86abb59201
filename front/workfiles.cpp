/*
 * Matches a file name against a fixed list and, optionally, one output name.
 */
#include "front/workfiles.h"

#include "platform/host/files.h"

namespace {

// The count comes from sizeof, so a name added here reaches both tests.
const char* const kWorkFiles[] = {"tavrin.bin", "tav.tmp", "TAVRIN.TMP", "TAVRIN.RET"};

}  // namespace

bool NamesAWorkFile(const char* szName) {
    return pc::namesFileHere(szName, kWorkFiles, sizeof kWorkFiles / sizeof kWorkFiles[0]);
}

bool NamesARunFile(const char* szName, const char* szOutput) {
    return NamesAWorkFile(szName) || (szOutput && pc::namesSameFile(szName, szOutput));
}
