// What the program reads from its environment: every variable it reads, in one table. The code
// reads them only through environmentValue(), so a variable missing from the table cannot be read,
// and tavrin(1)'s ENVIRONMENT section is checked against the table.
#ifndef PLATFORM_ENVIRONMENT_H
#define PLATFORM_ENVIRONMENT_H

#include <cstddef>

namespace pc {

// The variables, in the order of the table.
enum class Variable { Com1, Com2, Com3, Com4, AutoPorts, Trace, Report, Shared, TimerRoundMs };

struct EnvironmentEntry {
    Variable variable;
    const char* name;  // e.g. "TAVRIN_TRACE"
};

// The table: one entry per variable.
extern const EnvironmentEntry kEnvironment[];
extern const std::size_t kEnvironmentSize;

// The variable's name.
const char* variableName(Variable variable);

// The variable's value; null when it is not set.
const char* environmentValue(Variable variable);

// The wiring variable of port COMn, n from 1 to 4.
Variable comVariable(int n);

}  // namespace pc

#endif
