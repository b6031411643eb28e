// om_report_rules.h - the timing of periodic reports, shared by the report
// step and the template checker's description of it.
#pragma once

#include <cstdint>

// A periodic report is due this much before its period is over, so that an
// update arriving a little early does not wait a whole period more.
constexpr int64_t kOmPeriodAllowanceMs = 100;
