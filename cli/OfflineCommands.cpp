// releases and download in a build without libcurl, libzip and the JSON library (the Windows
// cross build): they say so and fail.
#include "Commands.h"

namespace {

int no_network(const char* command, Report& report) {
    report_error("%s: this build of nimbrel has no network support (no catalogue refresh, no downloads)", command);
    return report.end(kExitNetwork);
}

}  // namespace

int releases_command(const Options&, Report& report) { return no_network("releases", report); }
int download_command(const Options&, Report& report) { return no_network("download", report); }
