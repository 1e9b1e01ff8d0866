// Resource ids of the minimal dialog program.
#pragma once

#define IDD_BENCH_DIALOG 101
#define IDC_BENCH_TEXT 1001
