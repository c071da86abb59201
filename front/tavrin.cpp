// The checks run in a fixed order, and the order is part of the program's behaviour: memory,
// argument count, the one- and two-argument requests, port, IRQ, type length, then the output
// file test (which creates and removes the file), then the type and its parameters.
#include "front/tavrin.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "front/mfdexit.h"
#include "front/portsearch.h"
#include "front/runreport.h"
#include "front/workfiles.h"
#include "platform/host/common/file_services.h"
#include "platform/host/files.h"
#include "platform/pc/pc.h"
#include "protocol/dwprot.h"
#include "serial/dsi.h"
#include "stream/dosoutputstream.h"

namespace {

const unsigned long kMinimumFreeMemory = 102400;
const char kVersion[] = "Tavrin versao 1.10";

struct Date {
    Int16 year;
    Int8 day;
    Int8 month;
};

// True when sz is one or more ASCII digits.
// An output name that would write over one of the program's own work files, or into one of the
// host's devices (Windows keeps NUL, CON, COM1... in every folder), is refused before anything is
// opened; the line on standard error says why, as it does for a name that cannot be created.
bool RefusedOutputName(const char* szName) {
    const char* why = NamesAWorkFile(szName)          ? "one of the program's own work files"
                      : pc::host::namesDevice(szName) ? "a device"
                                                      : nullptr;
    if (why)
        pc::fileNotice("tavrin: %s: %s", szName, why);
    return why != nullptr;
}

bool AllDigits(const char* sz) {
    return sz && *sz && IsNumeric(const_cast<char*>(sz));
}

// The value of a digit text, or `limit` + 1 when it exceeds `limit` (no overflow however long).
unsigned long DigitValue(const char* sz, unsigned long limit) {
    unsigned long value = 0;
    for (; *sz; ++sz) {
        value = value * 10 + unsigned(*sz - '0');
        if (value > limit)
            return limit + 1;
    }
    return value;
}

// DDMMAA, each pair read as 10 * (first - '0') + (second - '0') with the character codes signed.
Date ParseDate(const char* sz) {
    auto pair = [sz](int i) {
        int c0 = static_cast<signed char>(sz[i]);
        int c1 = static_cast<signed char>(sz[i + 1]);
        return 10 * (c0 - 48) + (c1 - 48);
    };
    Date date;
    date.day = Int8(pair(0));
    date.month = Int8(pair(2));
    date.year = Int16(2000 + pair(4));
    return date;
}

bool DateOutOfRange(const Date& d) {
    return d.day > 31 || d.month > 12 || d.day <= 0 || d.month <= 0;
}

bool DateAfter(const Date& a, const Date& b) {
    if (a.year != b.year)
        return a.year > b.year;
    if (a.month != b.month)
        return a.month > b.month;
    return a.day > b.day;
}

// Type 1: the date tests; returns only when both dates pass.
void CheckDates(char* szInicial, char* szFinal) {
    // Six ASCII digits each: anything else would reach the printer's command unchecked.
    if (!szInicial || !szFinal || std::strlen(szInicial) != 6 || std::strlen(szFinal) != 6 ||
        !AllDigits(szInicial) || !AllDigits(szFinal)) {
        std::printf("Data invalida\n");
        MFDExit(7);
    }
    Date initial = ParseDate(szInicial);
    Date final = ParseDate(szFinal);
    if (DateOutOfRange(initial)) {
        std::printf("Data inicial invalida (%02d/%02d/%04d)\n", initial.day, initial.month, initial.year);
        MFDExit(7);
    }
    if (DateOutOfRange(final)) {
        std::printf("Data final invalida (%02d/%02d/%04d)\n", final.day, final.month, final.year);
        MFDExit(7);
    }
    if (DateAfter(initial, final)) {
        std::printf("Data inicial (%02d/%02d/%04d) posterior a data final (%02d/%02d/%04d)\n", initial.day,
                    initial.month, initial.year, final.day, final.month, final.year);
        MFDExit(8);
    }
}

// Type 2: the COO and user tests; returns only when they pass. The printer's command has room
// for six digits per COO and three for the user, so larger or non-numeric values are refused.
void CheckCOO(char* szInicial, char* szFinal, char* szUsuario) {
    if (!AllDigits(szInicial) || !AllDigits(szFinal) || DigitValue(szInicial, 999999) > 999999 ||
        DigitValue(szFinal, 999999) > 999999) {
        std::printf("COO invalido\n");
        MFDExit(9);
    }
    if (!AllDigits(szUsuario) || DigitValue(szUsuario, 999) > 999) {
        std::printf("Usuario invalido\n");
        MFDExit(10);
    }
    if (DigitValue(szInicial, 999999) > DigitValue(szFinal, 999999)) {
        std::printf("COO inicial maior que COO final\n");
        MFDExit(11);
    }
}

// Steps 2 to 4: the requests that are not downloads. Returns only for a download command line.
void CheckRequests(int argc, char* argv[]) {
    if (argc > 8 || (argc == 8 && !IsNumeric(argv[2]))) {
        std::printf("\nA sintaxe do comando esta incorreta\n\n\n");
        Help();
        HintUsage();
        MFDExit(4);
    }
    if (argc == 1) {
        Help();
        HintUsage();
        MFDExit(4);
    }
    if (argc == 2 || argc == 3) {
        if (std::strcmp(argv[1], "xpbin") == 0 && argc == 3 && argv[2][0] != '\0' && profiler.Open()) {
            // The dump must not replace the profile it lists, nor be lost to the result file.
            if (RefusedOutputName(argv[2])) {
                profiler.Close();
                std::printf("Nome de arquivo invalido.\r\n");
                MFDExit(2);
            }
            // A dump that could not be written whole is a file that could not be created.
            const bool bSaved = profiler.SaveToTxt(argv[2]);
            profiler.Close();
            if (!bSaved) {
                std::printf("Nome de arquivo invalido.\r\n");
                MFDExit(2);
            }
            MFDExit(0);
        }
        if (std::strcmp(argv[1], "/v") == 0 || std::strcmp(argv[1], "/V") == 0) {
            std::printf("\n%s\n", kVersion);
            MFDExit(0);
        }
        if (std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "-h") == 0) {
            Help();
            MFDExit(0);
        }
        std::printf("A sintaxe do comando esta incorreta\n\n\n");
        Help();
        HintUsage();
        MFDExit(4);
    }
}

}  // namespace

bool IsNumeric(char* Origem) {
    for (; *Origem; ++Origem)
        if (*Origem < '0' || *Origem > '9')
            return false;
    return true;
}

const char* OutputArgument(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "xpbin") == 0)
        return argv[2];
    if (argc < 4)
        return nullptr;
    const int IndiceOutput = IsNumeric(argv[2]) ? 3 : 2;
    return IndiceOutput < argc ? argv[IndiceOutput] : nullptr;
}

void Help() {
    static const char* const kUsage[] = {
        "TAVRIN [COM] [IRQ] [File Output] [Tipo Download] [Parametro Inicial]\n",
        "       [Parametro Final] [Usuario] \n\n",
        "COM                Porta serial onde a impressora esta conectada. Ex: COM1\n",
        "IRQ                Numero da IRQ utilizada pela COM. Ex: 4\n",
        "                     (Obrigatorio se a COM nao utilizar a IRQ default:\n",
        "                     COM1 e COM3 -> IRQ 4, COM2 e COM4 -> IRQ 3)\n",
        "File Output        Arquivo a ser gerado. Ex: Download.MF, Download.MFD\n",
        "Tipo Download      Download da MF (Memoria Fiscal) ou MFD (Memoria Fita Detalhe)\n",
        "                     0 - download MFD total\n",
        "                     1 - download MFD por data\n",
        "                     2 - download MFD por COO\n",
        "                     3 - download MF\n",
        "Parametro Inicial  Data inicial (DDMMAA) ou COO inicial (com ate 6 digitos).\n",
        "                     (Obrigatorio se o tipo de download for por data ou COO)\n",
        "Parametro Final    Data final (DDMMAA) ou COO final (com ate 6 digitos).\n",
        "                     (Obrigatorio se o tipo de download for por data ou COO)\n",
        "Usuario            Numero de ordem do proprietario do ECF com ate 3 digitos\n",
        "                     (Obrigatorio se o tipo de download for por COO)\n\n",
    };
    for (const char* sz : kUsage)
        std::printf("%s", sz);
}

void RunTavrin(int argc, char* argv[]) {
    // Until this run's status is written, TAVRIN.RET says the run did not succeed (the entry point
    // has done so as its very first step; the drivers that run the command line alone rely on it here).
    WriteProvisionalResult();
    // Every way out of the run, a failed output file test included, goes through MFDExit.
    SetExitRoutine(MFDExit);
    HookRunReport();
    SetProfiler(&profiler);

    if (pc::farcoreleft() < kMinimumFreeMemory) {
        std::printf("Mem\xF3ria dispon\xEDvel menor que 100kbytes.\r\n");
        MFDExit(12);
    }
    CheckRequests(argc, argv);

    // Port: at most four characters containing "COM", upper-cased in place.
    if (std::strlen(argv[1]) > 4) {
        std::printf("Porta de comunicacao invalida: %s\n", argv[1]);
        MFDExit(5);
    }
    for (char* lpc = argv[1]; *lpc; ++lpc)
        *lpc = char(std::toupper(static_cast<unsigned char>(*lpc)));
    if (!std::strstr(argv[1], "COM")) {
        std::printf("Porta de comunicacao invalida: %s\n", argv[1]);
        MFDExit(5);
    }

    const int IndiceOutput = IsNumeric(argv[2]) ? 3 : 2;
    if (IndiceOutput == 3 && argc < 5) {
        std::printf("A sintaxe do comando esta incorreta. Nao foi informado o tipo de download\n\n\n");
        Help();
        HintUsage();
        MFDExit(4);
    }
    char* szTipo = argv[IndiceOutput + 1];
    if (std::strlen(szTipo) > 1) {
        std::printf("Tipo de download invalido: %s\n", szTipo);
        MFDExit(6);
    }

    // The type as the download switch takes it; the report gives it from here on, 0 to 3.
    const Word wTipo = Word(std::atol(szTipo));
    runReport.WatchType(int(wTipo));

    if (RefusedOutputName(argv[IndiceOutput])) {
        std::printf("Nome de arquivo invalido.\r\n");
        MFDExit(2);
    }

    // The run objects live until the process ends: MFDExit never returns to destroy them.
    CDosOutputStream OStream(argv[IndiceOutput]);
    CDosSerialInterface Serial(argv[1]);
    CDwProtocol Protocol(&Serial, &OStream, false);

    // 0xFFFF asks for the port's default IRQ. A number above 16 bits names no IRQ: it is taken as
    // 0xFFFE, which the driver refuses to open like every IRQ above 15, rather than cut to whatever
    // IRQ its low 16 bits happen to give.
    unsigned int irq = 0xFFFF;
    if (IndiceOutput == 3) {
        irq = unsigned(DigitValue(argv[2], 0xFFFF));
        if (irq > 0xFFFF)
            irq = 0xFFFE;
    }
    Serial.SetIrq(irq);

    // The type's parameters are checked before the download is watched: a run that they end has
    // none of a download's facts.
    char** lpParam = argv + IndiceOutput + 2;  // null where an argument is missing
    char* szFinal = lpParam[0] ? lpParam[1] : nullptr;
    char* szUsuario = szFinal ? lpParam[2] : nullptr;
    if (wTipo == 1)
        CheckDates(lpParam[0], szFinal);
    else if (wTipo == 2)
        CheckCOO(lpParam[0], szFinal, szUsuario);
    else if (wTipo > 3) {
        std::printf("Tipo de download invalido: %s\n", szTipo);
        MFDExit(6);
    }
    // TAVRIN_COMn=auto: the port is found by asking before the download begins.
    if (!FindPrinterPort(argv[1], irq))
        MFDExit(CDwProtocol::kNoPrinter);
    runReport.WatchRun(&Protocol, argv[1], int(wTipo), &Serial);
    runReport.WatchOutput(argv[IndiceOutput], &OStream);

    int ret = -1;
    switch (wTipo) {
        case 0:
            ret = Protocol.DownloadMFD(false);
            break;
        case 1:
            ret = Protocol.DownloadMFD(lpParam[0], lpParam[1]);
            break;
        case 2:
            ret = Protocol.DownloadMFD(DigitValue(lpParam[0], 999999), DigitValue(szFinal, 999999),
                                       unsigned(DigitValue(szUsuario, 999)));
            break;
        default:
            ret = Protocol.DownloadMF();
            break;
    }
    MFDExit(ret);
}
