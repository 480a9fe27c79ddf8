/*
 * Builds the help texts of the command line for either platform: the description, the footer of
 * --help and the whole roff page. Fixed tables hold what the parser does not know (examples, exit
 * statuses, JSON fields, platform wording), while the page takes its commands and options from the
 * CLI::App it is given. Plain text is written in Linux's form, passes through platform_text for
 * the platform's path separators, and for the page then through roff_text. That order matters,
 * since the backslashes made by the first step must be escaped by the second. Text already written
 * as roff skips both.
 */
#include "Manual.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "AdapterOptions.h"
#include "Session.h"
#include "version.h"

namespace {

// What the pages of the two platforms say differently; the entries in roff are marked so.
struct PlatformTexts {
    const char* folders;        // the end of the description: where else it may work
    const char* stop_requests;  // what asks it to stop
    const char* manual;         // where the whole manual is, for --help
    const char* port_separator;  // between the ports of NIMBREL_SERIAL_PORTS
    const char* environment;    // roff: the variables that name the per-user folder
    const char* library;        // roff: the adapter library's entry among the files
    const char* lock;           // roff: where the adapter locks are, among the files
    const char* see_also;       // roff
};

// The initializers go by position, so their order must follow the struct's. folders and
// stop_requests are plain text that the page escapes later. port_separator, environment, library,
// lock and see_also enter the page as they stand, so they carry their own escapes, and the last
// four end in a line break because a roff macro is recognised only at the start of a line.
const PlatformTexts kLinux{
    "or in the user's folder of the window's launcher, $XDG_DATA_HOME/NimbrelProgrammer (by default "
    "~/.local/share/NimbrelProgrammer), when only that one has dll/CH341DLL.DLL.",
    "Ctrl+C, SIGTERM, SIGHUP, SIGQUIT",
    "man nimbrel has every command and option.",
    "':'",
    ".TP\n\\fBXDG_DATA_HOME\\fR, \\fBHOME\\fR\nWhere the per-user working folder NimbrelProgrammer is.\n",
    ".TP\n\\fI./dll/CH341DLL.DLL\\fR\nThe adapter library.\n",
    ".TP\n\\fI/run/lock/nimbrel\\-*.lock\\fR, \\fInimbrel\\-sim\\-*.lock\\fR in a simulated adapter's state folder\n"
    "The adapter locks, one an adapter for every user of the machine, each held by the process that drives it and "
    "naming it.\n",
    "\\fBnimbrel-programmer\\fR(1)\n",
};

// In the roff entries a backslash of a path is written \e, since a bare one would start an escape.
// In folders and manual it is an ordinary backslash: folders is escaped when the page is made, and
// manual goes to the --help footer alone.
const PlatformTexts kWindows{
    "or in the installed window's folder, %LOCALAPPDATA%\\NimbrelProgrammer, when only that one has the "
    "maker's library in its dll\\, or when the folder it starts in has no dll\\ folder (C:\\, say), which it then "
    "leaves untouched.",
    "Ctrl+C, Ctrl+Break, closing the console",
    "manual\\nimbrel.txt beside nimbrel.exe has every command and option.",
    "';'",
    ".TP\n\\fBLOCALAPPDATA\\fR\nWhere the per-user working folder NimbrelProgrammer is.\n",
    ".TP\n\\fI.\\edll\\eCH341DLLA64.DLL\\fR, \\fI.\\edll\\eCH341DLL.DLL\\fR\nThe maker's adapter library, 64-bit and "
    "32-bit as the maker names them: the one built for this program's bitness is taken, whichever of the two names "
    "it has.\n",
    ".TP\n\\fIGlobal\\enimbrel\\-adapter\\-NAME\\fR\nThe adapter locks, named mutexes of the machine, one an adapter for "
    "every user and session, each held by the process that drives it.\n",
    "\\fImanual\\enimbrel\\-programmer.txt\\fR and \\fIREADME.txt\\fR beside nimbrel.exe\n",
};

// Whatever is not windows gets the Linux texts, so a third Platform value would silently read as
// Linux here.
const PlatformTexts& texts_of(Platform platform) { return platform == Platform::windows ? kWindows : kLinux; }

// The meanings have no final full stop, because the footer and the page each add one. A %s marks
// where statuses() puts the platform's stop requests. Text with slashes must suit both platforms,
// as platform_text changes only words that begin like a working folder path.
const std::pair<int, const char*> kStatuses[] = {
    {kExitDone, "done"},
    {kExitFailed, "the operation failed after it began to change the flash, which may differ from before (update "
                  "and restore print the restore command); verify: the flash differs"},
    {kExitUsage, "bad input (an option, an image, a model, a digest, a file to write that exists without --force or "
                 "is a folder), a backup to restore that changed since it was made or came from another adapter or "
                 "flash (without --adapter), or a file that could not be written (a backup or an update's record, a "
                 "read, a download or a refresh on a full disk or in a read-only folder): fix the host; the flash is "
                 "as it was"},
    {kExitNoAdapter, "no adapter library, no adapter, no accepted flash, a flash or target id that could not be read "
                     "(a read, a verify, an update's backup), the adapter held by another process or its lock not to "
                     "be opened; adapters: none found; nothing was touched"},
    {kExitNetwork, "the network or the catalogue failed (a refresh, a download, a digest, a damaged stored release "
                   "list); nothing was touched"},
    {kExitProtected, "refused because the flash is write-protected, nothing touched: nimbrel unprotect, then try again "
                     "(update, restore); unprotect: the status registers are locked down (SRP1 until the flash loses power, "
                     "SRP1 and SRP0 for good, or SRP0 with the /WP pin held low), so the protection stays"},
    {kExitStopped, "stopped (%s) before the flash was touched (up to an update's or a restore's first erase), or "
                   "during a refresh's or a download's fetch, which stores nothing"},
};

// The statuses and their meanings, the stop requests of the platform named.
std::vector<std::pair<int, std::string>> statuses(Platform platform) {
    // The table is shared by both platforms, so the meanings are copied into strings before one is
    // altered.
    std::vector<std::pair<int, std::string>> out;
    for (const auto& [status, meaning] : kStatuses) {
        std::string text = meaning;
        // This is a plain search and not printf, so other percent signs are harmless, but only the
        // first %s of a meaning is filled. On Linux "stopped (%s) before" becomes "stopped
        // (Ctrl+C, SIGTERM, SIGHUP, SIGQUIT) before"; the 2 is the length of the marker.
        if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, texts_of(platform).stop_requests);
        out.emplace_back(status, text);
    }
    return out;
}

// Used by both the --help footer and the page, so the entries are plain text in Linux's form. On
// Windows the restore example's Data/Backup/ path gets backslashes, while a bare name such as
// fw.bin stays as it is.
const char* const kExamples[] = {
    "nimbrel probe --wait 10",
    "nimbrel adapters --json",
    "nimbrel update fw.bin --model alpha_race --adapter 2 --wait 30",
    "nimbrel read vtx.bin --all",
    "nimbrel update fw.bin --model alpha_race --wait 30",
    "nimbrel update fw.bin --target-id 0x21 --skip-same --sha256 <64 hex digits>",
    "nimbrel verify fw.bin --model alpha_race",
    "nimbrel unprotect",
    "nimbrel restore Data/Backup/20250102T030405.678Z-EF4014.bin",
    "nimbrel releases --refresh --json",
    "nimbrel download v2.2.1 alpha_race -o alpha_race.bin",
};

// The fields of --json. Every command has the first five; the others where they apply.
const std::pair<const char*, const char*> kJsonFields[] = {
    {"command", "the command that ran"},
    {"outcome", "done, failed, bad input, no adapter, network, write-protected or stopped, as the status says"},
    {"status", "the exit status"},
    {"reason", "why it did not end in done; null when it did"},
    {"seconds", "the time the command took"},
    {"library, library_path, index, kind, port, name, adapter, chip_version, spi_clock_hz, jedec, accepted",
     "probe: whether the adapter library bound and where it is, the adapter's index, its kind (CH341A, CH347T, "
     "CH347F, simulated, serprog), its USB port or serial port and the name a serprog board gives itself as the "
     "library says them (null where it does not), whether the adapter answered, its chip version (a serprog "
     "board's interface version, 1), the SPI clock in Hz it runs at (null where the library does not say), the "
     "JEDEC id the flash answered, whether it is an accepted one"},
    {"adapters", "adapters: one object per adapter the library sees, with index, kind, port, name, chip_version, jedec, "
                 "accepted, held_by (the process that holds it, which is then not probed) and error (its lock cannot "
                 "be opened), null where unknown"},
    {"target_id", "probe: the id the flash holds; update, verify: the id written or compared; null when unknown"},
    {"models", "probe: the models of the stored VTX header with that id"},
    {"status1, status2, protected",
     "probe: status registers 1 and 2 as read, and the span that their protection bits (BP0-BP2, TB, SEC, CMP) keep "
     "from programs and erases, as \"0x000000-0x0FFFFF\", null when none; unprotect: status1 and status2 after it, "
     "status1_before and status2_before as it found them, BUSY, WEL and SUS left out"},
    {"image, image_size, image_sha256", "update, verify: the image's path, size and SHA-256"},
    {"backup, backup_sha256", "update: the backup's path and SHA-256, as its record keeps it; absent with --no-backup"},
    {"restore_command", "update: the command that writes the backup back, quoted for the shell, when the update "
                        "failed after its first erase"},
    {"unfinished_update",
     "probe: null, or the record of the last update on the adapter that did not end in success, with adapter (its "
     "name), index, jedec, started, image, image_sha256, backup, backup_sha256, restore_command, record (its file) "
     "and text (the line said on standard error)"},
    {"read_back_sha256", "update: the SHA-256 of the image bytes read back after writing"},
    {"skipped", "update --skip-same: true when the flash already held the image and nothing was written"},
    {"equal, differences, first_difference",
     "verify: whether the flash holds the image and id, how many bytes differ, the first differing address"},
    {"file, size, sha256", "read: the file written; restore: the backup read"},
    {"releases, models", "releases: the catalogue, each release with its archives (model, address, sha256, and the "
                         "digest as published: its JSON value, or its JSON text when it nests deeper than 1024), and the "
                         "models of the VTX header with their target ids"},
    {"firmware, firmware_size, firmware_sha256, output", "download: the unpacked firmware and the copy made by -o"},
};

// Text as roff shows it literally: backslashes doubled, a leading dot or quote made harmless.
std::string roff_text(const std::string& text) {
    // The result is meant for one line of the page: only the first character is checked for a
    // control character, so a text with a line break followed by a dot would have that line taken
    // as a macro.
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            // \e is roff's way to print its escape character; a single backslash would swallow the
            // character after it, as in .\Data.
            out += "\\e";
        } else if (c == '-') {
            // man renders a bare hyphen as a typographic one in some output devices; \- gives the
            // minus sign that an option needs to be copied and searched for.
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A line that begins with a dot or an apostrophe is a request to roff and would vanish from
    // the page. \& prints nothing but takes the first place, so "./Data/" becomes "\&./Data/".
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// The platform's own text, made roff.
std::string roff(Platform platform, const std::string& text) { return roff_text(platform_text(platform, text)); }

// CLI11 keeps an option group as a subcommand without a name, so the name tells real commands from
// groups; groups_of takes the other half. The pointers belong to the app and are good only while
// it lives.
std::vector<const CLI::App*> commands_of(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

// check_lname compares the long name without its dashes.
bool is_help(const CLI::Option* option) { return option->check_lname("help"); }

// The command's own options, positionals first; not --help.
std::vector<const CLI::Option*> options_of(const CLI::App* command) {
    std::vector<const CLI::Option*> own;
    for (const CLI::Option* option : command->get_options()) {
        if (!is_help(option)) own.push_back(option);
    }
    // The partition must be stable: positionals are told apart by their order on the command line,
    // and a plain partition could swap two of them in the synopsis.
    std::stable_partition(own.begin(), own.end(), [](const CLI::Option* option) { return option->get_positional(); });
    return own;
}

// The option groups directly inside the command; a group nested in another group is not found, so
// its options would be missing from the page.
std::vector<const CLI::App*> groups_of(const CLI::App* command) {
    return command->get_subcommands([](const CLI::App* sub) { return sub->get_name().empty(); });
}

// Gives the name and its positionals, then a fixed [OPTIONS], which is there even for a command
// that has none. It returns plain text, which the page still has to escape.
std::string synopsis(const CLI::App* command) {
    std::string text = "nimbrel " + command->get_name();
    for (const CLI::Option* option : options_of(command)) {
        if (option->get_positional()) text += " " + option->get_name();
    }
    return text + " [OPTIONS]";
}

std::string option_entry(const CLI::Option* option, Platform platform) {
    // A positional stands for a value the user chooses and is set in italics; an option is typed
    // as it is and is set in bold, with all its short and long names. Only the latter is escaped,
    // as it holds dashes.
    std::string head = option->get_positional() ? "\\fI" + option->get_name() + "\\fR"
                                                : "\\fB" + roff_text(option->get_name(false, true)) + "\\fR";
    // An option with an empty type name, such as a flag, shows its names alone.
    if (!option->get_positional() && !option->get_type_name().empty()) head += " \\fI" + option->get_type_name() + "\\fR";
    // The page of the other platform is made from this one's options.
    const std::string description = option->check_lname("library") ? library_option_text(platform) : option->get_description();
    // .TP takes the next line as the entry's tag and what follows as its indented text, so head
    // must stay on one line.
    return ".TP\n" + head + "\n" + roff(platform, description) + "\n";
}

// Files of the working folder, in italics, as one entry.
std::string files_entry(Platform platform, std::initializer_list<const char*> files, const char* meaning) {
    // The file names are made roff here, but meaning is not, so a caller must pass it already fit
    // for the page, without bare backslashes or a leading dot.
    std::string head;
    // An empty head means the first file, which gets no comma before it.
    for (const char* file : files) head += std::string(head.empty() ? "" : ", ") + "\\fI" + roff(platform, file) + "\\fR";
    return ".TP\n" + head + "\n" + meaning + "\n";
}

}  // namespace

// Works in place on its own copy and never changes the length, since one character replaces one.
// Running it twice does no harm: a converted word no longer begins with "./", "Data/" or "dll/".
// manual_page relies on that, because it passes manual_description, already converted, through
// roff().
std::string platform_text(Platform platform, std::string text) {
    if (platform != Platform::windows) return text;
    // A word that is a path in the working folder ("./Data/Backup/", "(./dll/CH341DLL.DLL,") takes
    // backslashes; "read 1/2" and the like stay.
    for (size_t at = 0; at < text.size();) {
        // Only a space ends a word, not a line break, so a path right after a line break would be
        // missed; the footer's lines put spaces before theirs. With no space left, end is the
        // text's size and the loop finishes after this word.
        const size_t end = std::min(text.find(' ', at), text.size());
        // Skips an opening bracket or quote. In "(./dll/CH341DLL.DLL, ./Data/)" the first word
        // runs from 0 to 20 and its path starts at 1, so it is recognised and becomes
        // "(.\dll\CH341DLL.DLL,".
        const size_t word = text.find_first_not_of("(\"'", at);
        // The search can run past the word, or give npos when the text ends in brackets or quotes.
        // Clamped to end, rest is then empty; unclamped, substr would throw.
        const std::string_view rest = std::string_view(text).substr(std::min(word, end), end - std::min(word, end));
        if (rest.starts_with("./") || rest.starts_with("Data/") || rest.starts_with("dll/")) {
            std::replace(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(end), '/', '\\');
        }
        at = end + 1;
    }
    return text;
}


std::optional<Platform> platform_named(const std::string& name) {
    // The match is exact, so "Linux" or an empty name gives nothing.
    if (name == "linux") return Platform::linux;
    if (name == "windows") return Platform::windows;
    return std::nullopt;
}

std::string manual_description(Platform platform) {
    // The platform's folders text begins with "or in" to carry on the sentence started here, and
    // brings its own full stop.
    return platform_text(platform,
                         std::string("Reads, updates, verifies and restores the SPI flash of a VTX through a CH341 adapter, "
                                     "and fetches the firmware releases, like the Nimbrel Programmer window. It works in the "
                                     "folder it is started in (./dll/CH341DLL.DLL, ./Data/), ") +
                             texts_of(platform).folders + " Files named on the command line are taken from the folder it "
                             "was started in.");
}

std::string manual_footer(Platform platform) {
    std::string text = "Examples:\n";
    for (const char* example : kExamples) text += std::string("  ") + example + "\n";
    text += "\nExit status, the same for every command:\n";
    // The meaning already has its stop requests filled in; its final full stop is added here.
    for (const auto& [status, meaning] : statuses(platform)) text += "  " + std::to_string(status) + "  " + meaning + ".\n";
    text += "\nResults go to standard output, errors and progress to standard error and to "
            "./Data/Log/NimbrelProgrammer.log. " + std::string(texts_of(platform).manual);
    // Converted once as a whole, so the paths in the examples and in the log's sentence follow the
    // platform together.
    return platform_text(platform, text);
}

// Appends the sections in the order they are printed. Each piece has to end in a line break, or
// the macro after it would be printed as text. Options set on the app itself, outside a command,
// do not appear.
std::string manual_page(const CLI::App& app, Platform platform) {
    const PlatformTexts& texts = texts_of(platform);
    std::string page = std::string(".TH NIMBREL 1 \"\" \"nimbrel ") + NIMBREL_VERSION + "\" \"User Commands\"\n";
    page += ".SH NAME\nnimbrel \\- the command line of Nimbrel Programmer, a VTX firmware programmer\n";
    // .nf stops roff from filling lines, so each synopsis keeps its own; .fi must follow before
    // the description, or its text would not be wrapped.
    page += ".SH SYNOPSIS\n.nf\n";
    for (const CLI::App* command : commands_of(app)) page += roff(platform, synopsis(command)) + "\n";
    page += ".fi\n.SH DESCRIPTION\n" + roff(platform, manual_description(platform)) + "\n";
    page += ".SH COMMANDS\n";
    for (const CLI::App* command : commands_of(app)) {
        // The quotes make the synopsis, which has spaces, one argument of .SS. The command's
        // description gets its full stop here and so must be registered without one.
        page += ".SS \"" + roff(platform, synopsis(command)) + "\"\n" + roff(platform, command->get_description()) + ".\n";
        for (const CLI::Option* option : options_of(command)) page += option_entry(option, platform);
        for (const CLI::App* group : groups_of(command)) {
            // .PP ends the indentation of the .TP entries before it, so the group's description
            // stands at the margin. Unlike a command's, it is printed without an added full stop.
            page += ".PP\n" + roff(platform, group->get_description()) + "\n";
            for (const CLI::Option* option : options_of(group)) page += option_entry(option, platform);
        }
    }
    page += ".SH \"JSON OUTPUT\"\nWith \\fB\\-\\-json\\fR a command prints one JSON object on standard output and "
            "nothing else there. Its fields:\n";
    // An entry may name several fields that share one explanation; the names are printed together
    // as its tag.
    for (const auto& [names, meaning] : kJsonFields) page += ".TP\n\\fB" + roff(platform, names) + "\\fR\n" + roff(platform, meaning) + ".\n";
    page += ".SH \"EXIT STATUS\"\nThe same for every command:\n";
    for (const auto& [status, meaning] : statuses(platform)) {
        page += ".TP\n" + std::to_string(status) + "\n" + roff(platform, meaning) + ".\n";
    }
    // Written directly as roff, with its dashes escaped by hand. The separator's apostrophe needs
    // no guard, because it comes in the middle of a line.
    page += std::string(".SH ENVIRONMENT\n"
                        ".TP\n\\fBNIMBREL_GITHUB_TOKEN\\fR, \\fBGITHUB_TOKEN\\fR\n"
                        "A token sent to the hosting service's API host only, which lifts its limit of 60 requests an hour.\n"
                        ".TP\n\\fBNIMBREL_SERIAL_PORTS\\fR\n"
                        "The serial ports the serprog library looks at for boards instead of the system's, separated by ") +
            texts.port_separator + ".\n" + texts.environment;
    page += std::string(".SH FILES\n") + texts.library +
            files_entry(platform, {"./Data/Github/releases.json", "./Data/Github/common"},
                        "The stored release list and VTX header.") +
            files_entry(platform, {"./Data/Backup/"},
                        "The backups that every update makes, the window's too, each with its record FILE.record beside "
                        "it: the adapter and flash it came from and its SHA-256, which restore checks.") +
            files_entry(platform, {"./Data/Unfinished/"},
                        "The record of an update, one an adapter, from before its first erase until an update there reads "
                        "back what it wrote or a restore there succeeds: while it is there, probe, update, verify and "
                        "restore say that the last update did not end in success, and the restore command.") +
            files_entry(platform, {"./Data/Log/NimbrelProgrammer.log"}, "The log.") + texts.lock;
    page += ".SH EXAMPLES\n.nf\n";
    // The line break is added after the conversion, so it never becomes part of a path's word.
    for (const char* example : kExamples) page += roff(platform, example) + "\n";
    page += std::string(".fi\n.SH \"SEE ALSO\"\n") + texts.see_also;
    return page;
}
