// Name of the event the benchmark's installer sets as soon as it runs.
#pragma once

namespace bench {

inline constexpr wchar_t InstallerStartedEvent[] = L"Local\\TavuronBenchInstallerStarted";

}  // namespace bench
