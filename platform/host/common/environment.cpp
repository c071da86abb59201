#include "platform/host/common/environment.h"

#include <cstdlib>

namespace pc {

const EnvironmentEntry kEnvironment[] = {
    {Variable::Com1, "TAVRIN_COM1"},             // the wiring of COM1 (wiring.cpp)
    {Variable::Com2, "TAVRIN_COM2"},             // COM2
    {Variable::Com3, "TAVRIN_COM3"},             // COM3
    {Variable::Com4, "TAVRIN_COM4"},             // COM4
    {Variable::AutoPorts, "TAVRIN_AUTO_PORTS"},  // the ports TAVRIN_COMn=auto tries (port_search.cpp)
    {Variable::Trace, "TAVRIN_TRACE"},           // the wire's trace file (wiring.cpp)
    {Variable::Report, "TAVRIN_REPORT"},         // the run's report (front/integrity.cpp)
    {Variable::Shared, "TAVRIN_SHARED"},         // a device held open by another program (host serial line)
    {Variable::TimerRoundMs, "TAVRIN_TIMER_ROUND_MS"},  // timed waits in whole ticks (posix host)
};
const std::size_t kEnvironmentSize = sizeof kEnvironment / sizeof kEnvironment[0];

const char* variableName(Variable variable) {
    return kEnvironment[std::size_t(variable)].name;
}

const char* environmentValue(Variable variable) {
    return std::getenv(variableName(variable));
}

Variable comVariable(int n) {
    return Variable(int(Variable::Com1) + n - 1);
}

}  // namespace pc
