// The three MFD downloads run by the front end. Each first reads the printer's identity (the
// connection test, serial number, MFD serial number, SB version, model); the first failure gives
// result 3 and nothing is downloaded. The request then goes to the printer as given.
#include <cstring>

#include "protocol/dwprot.h"

namespace {

struct Identity {
    char ns[25];
    char mfd[25];
    char vs[10];
    char modelo[25];
};

bool ReadIdentity(CDwProtocol& protocol, Identity& id) {
    std::memset(&id, 0, sizeof id);
    return protocol.ImpressoraConectada() && protocol.NumeroSerie(id.ns) && protocol.NumeroSerieMFD(id.mfd) &&
           protocol.LeVersaoSB(id.vs) && protocol.LeModelo(id.modelo);
}

}  // namespace

int CDwProtocol::DownloadMFD(bool bTotalFisico) {
    Identity id;
    if (!ReadIdentity(*this, id))
        return kNoPrinter;
    return DownloadMFDTotal(bTotalFisico);
}

int CDwProtocol::DownloadMFD(unsigned long nCOOInicial, unsigned long nCOOFinal, unsigned int nUsuario) {
    Identity id;
    if (!ReadIdentity(*this, id))
        return kNoPrinter;
    return DownloadMFDPorCOO(nCOOInicial, nCOOFinal, nUsuario);
}

int CDwProtocol::DownloadMFD(char* szDataInicial, char* szDataFinal) {
    Identity id;
    if (!ReadIdentity(*this, id))
        return kNoPrinter;
    return DownloadMFDPorData(szDataInicial, szDataFinal);
}
