// nimbrel, the command line: every job of the window from a shell, on the same programmer and
// catalogue code, plus reading, verifying and restoring the flash.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AdapterLibrary.h"
#include "AdapterOptions.h"
#include "Commands.h"
#include "Escape.h"
#include "Manual.h"
#include "close_signals.h"
#include "flash.h"
#include "platform.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

// One day in seconds. The help and the error text of --wait spell out the same figure and have to
// change with it.
constexpr double kLongestWait = 86400;

// Decimal or 0x hexadecimal, 0 to 255.
std::optional<int> parse_target_id(const std::string& text) {
    // For "0x21" the two characters of the prefix are skipped and "21" is read in base 16, which
    // gives 33. from_chars does not take the prefix itself.
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    int value = -1;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    // An empty number, such as "0x" alone, comes back as an error. Reading stops at the first
    // character that is no digit, so "12x" is caught by end != last, and a minus sign is accepted
    // by from_chars, so the lower bound is needed too.
    if (error != std::errc() || end != last || value < 0 || value > 255) return std::nullopt;
    return value;
}

// 64 hex digits, either case.
bool is_sha256(const std::string& text) {
    // The cast matters: isxdigit is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A required file argument whose size `fits`, which `rule` says in words; checked while the
// arguments are parsed.
template <typename Fits>
void add_sized_file(CLI::App* command, const char* name, std::string& path, const std::string& what,
                    const std::string& rule, Fits fits) {
    // Captured by copy, since the check runs in app.parse, long after this function and its
    // arguments are gone. An empty string returned means the value is accepted, any other text is
    // the error shown.
    const CLI::Validator size_check(
        [=](std::string& file) -> std::string {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(platform::path_from_utf8(file), error);
            if (error) return "cannot read " + file + ": " + error.message();
            if (fits(size)) return {};
            std::string rule_what = what;
            // The description starts with a capital for the help text; here it stands inside a
            // sentence: "fw.bin has 0 bytes; a firmware image has ...".
            rule_what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(rule_what[0])));
            return file + " has " + std::to_string(size) + " bytes; " + rule_what + " has " + rule;
        },
        "");
    command->add_option(name, path, what + " of " + rule + ".")->required()->check(size_check)->type_name("");
}

// Each command binds these flags to the same Options, which works because at most one command is
// accepted per run.
void add_common_options(CLI::App* command, Options& options) {
    command->add_flag("--json", options.json,
                      "Print one JSON object on standard output and nothing else there (its fields are in the manual).");
    command->add_flag("-q,--quiet", options.quiet, "No progress and no log lines on standard error, errors only.");
}

// The options of the commands that drive one adapter.
void add_adapter_and_wait_options(CLI::App* command, Options& options) {
    add_adapter_options(command, options.adapter);
    command->add_option("--wait", options.wait_seconds,
                        "Wait up to SECONDS (0 to 86400) for the adapter, an accepted flash and the adapter lock; "
                        "by default look once.")
        ->check(finite_number(
            [](double seconds) { return seconds >= 0 && seconds <= kLongestWait; }, "not a number of seconds from 0 to 86400: "))
        ->type_name("SECONDS");
}

// Either case passes the check; run turns the text into lower case after parsing.
void add_sha256_option(CLI::App* command, std::string& sha256) {
    command->add_option("--sha256", sha256, "Go on only if the image's SHA-256 is HEX (64 hex digits).")
        ->check(CLI::Validator([](std::string& text) { return is_sha256(text) ? std::string() : "not a SHA-256: " + text; }, ""))
        ->type_name("HEX");
}

// --model and --target-id; `required` also offers --keep-target and asks for one of the three.
CLI::Option* add_target_options(CLI::App* command, Options& options, std::string& target_text, bool required) {
    // The options form a group of their own so that the count rule below applies to them and not
    // to the command's other options.
    CLI::Option_group* target =
        command->add_option_group("target id", required ? "The target id written after the image: one of these."
                                                        : "The target id to compare as well: at most one of these.");
    CLI::Option* model = target->add_option("--model", options.model, "The id of model NAME in the stored VTX header.")
                             ->type_name("NAME");
    target->add_option("--target-id", target_text, "This id, decimal or 0x hexadecimal, 0 to 255.")
        ->check(CLI::Validator(
            [](std::string& text) { return parse_target_id(text) ? std::string() : "not 0 to 255: " + text; }, ""))
        ->type_name("N");
    // Exactly one of three for update, which has to know what id to write; at most one of two for
    // verify, which can leave the id out.
    if (required) {
        target->add_flag("--keep-target", options.keep_target, "The id the flash holds now.");
        target->require_option(1);
    } else {
        target->require_option(0, 1);
    }
    // Handed back so that run can ask whether --model was given, which an empty name would not
    // show.
    return model;
}

// An option left out stays an empty path, so the commands can still tell it from a path that was
// named.
fs::path absolute(const std::string& path) { return path.empty() ? fs::path() : fs::absolute(platform::path_from_utf8(path)); }

// What a command needs of the adapters.
enum class Uses { network, library, adapter };

// The commands; the options of each are added in main.
struct Command {
    const char* name;
    const char* summary;
    const char* example;
    // Decides which shared options main adds: adapter brings the adapter options and --wait,
    // library the library options alone, network neither.
    Uses uses;
    // Returns the exit status of the whole program.
    int (*run)(const Options&, Report&);
};

// One row gives a command its name, help, example, options and function. The name is also the key
// that run uses to add the command's own options, so a renamed row needs the same change there: an
// unknown key in that map would give a null pointer.
constexpr Command kCommands[] = {
    {"probe", "Whether the adapter and an accepted flash are there, the JEDEC id, the target id and its models",
     "nimbrel probe --json", Uses::adapter, probe_command},
    {"adapters", "Every adapter the library sees: its index, kind, USB port, chip version, flash, and who holds it",
     "nimbrel adapters --library ch341a", Uses::library, adapters_command},
    {"read", "Read the image area and the target id sector (0x000000-0x010FFF) twice; write FILE when both agree",
     "nimbrel read vtx.bin --wait 5", Uses::adapter, read_command},
    {"update", "Back up what the update erases into ./Data/Backup/, then write IMAGE and its target id and verify",
     "nimbrel update fw.bin --target-id 0x21 --wait 30", Uses::adapter, update_command},
    {"verify", "Read the image area (and the target id) and compare it with IMAGE byte for byte, writing nothing",
     "nimbrel verify fw.bin --model alpha_race", Uses::adapter, verify_command},
    {"restore", "Write a backup made by read or update back over 0x000000-0x010FFF and verify every byte; an "
                "update's backup only as it was made, and onto the adapter it came from unless --adapter says which",
     "nimbrel restore Data/Backup/20250102T030405.678Z-EF4014.bin", Uses::adapter, restore_command},
    {"unprotect", "Clear the protection bits of the status registers (BP0-BP2, TB, SEC, CMP) that keep the flash from being written, keeping the others",
     "nimbrel unprotect --wait 10", Uses::adapter, unprotect_command},
    {"releases", "The stored catalogue: releases, their models and archives", "nimbrel releases --refresh --json",
     Uses::network, releases_command},
    {"download", "Download and unpack the archive of MODEL in RELEASE into ./Data/Temp/; print the firmware's path",
     "nimbrel update \"$(nimbrel download v2.2.1 alpha_race)\" --model alpha_race", Uses::network, download_command},
};

// CLI11 takes an unknown word for a stray argument and says that a command is missing.
std::string parse_error_text(const CLI::ParseError& error, bool command_parsed, int argc, char** argv) {
    // Without a parsed command the first argument is blamed: "nimbrel frob" gives "unknown command
    // 'frob'" and the list of names, and a word that starts with a dash is called an option. Once
    // a command was parsed, or when there are no arguments, the library's own message is the
    // better one.
    if (argc > 1 && !command_parsed) {
        const std::string word = argv[1];
        std::string known;
        for (const Command& command : kCommands) known += std::string(known.empty() ? "" : ", ") + command.name;
        if (word.starts_with("-")) return "unknown option " + word + " (the commands: " + known + ")";
        return "unknown command '" + word + "' (the commands: " + known + ")";
    }
    return error.what();
}

// The whole program, on the arguments in UTF-8.
int run(int argc, char** argv) {
    const platform::ConsoleEscapes escapes;
    platform::name_this_thread("nimbrel");
    Options options;
    // Parsing fills these as plain text; they become paths and numbers after it. update and verify
    // share image and target_text, which is fine as one run parses one of them.
    std::string file, image, backup, output, target_text;
    std::string manual_platform;

    CLI::App app(manual_description(kThisPlatform), "nimbrel");
    app.set_help_flag("-h,--help", "Print this help and exit.");
    app.set_version_flag("--version", std::string("nimbrel ") + NIMBREL_VERSION, "Print the version and exit.");
    app.footer(manual_footer(kThisPlatform));
    // None is allowed here because --manual stands without a command; a command missing otherwise
    // is caught after parsing.
    app.require_subcommand(0, 1);
    // The manual page is made from these very commands and options; the package builds ask for it,
    // of this platform or of the one named.
    CLI::Option* manual = app.add_option("--manual", manual_platform, "")->expected(0, 1)->group("");
    // Keeps the subcommands by name, to add their own options below and to find the parsed one
    // later.
    std::map<std::string, CLI::App*> commands;
    for (const Command& command : kCommands) {
        CLI::App* sub = app.add_subcommand(command.name, platform_text(kThisPlatform, command.summary));
        sub->set_help_flag("-h,--help", "Print this help and exit.");
        sub->footer(platform_text(kThisPlatform, std::string("Example: ") + command.example));
        add_common_options(sub, options);
        if (command.uses == Uses::adapter) add_adapter_and_wait_options(sub, options);
        if (command.uses == Uses::library) add_library_options(sub, options.adapter);
        commands[command.name] = sub;
    }

    commands["read"]->add_option("FILE", file, "Where the bytes go.")->required()->type_name("");
    commands["read"]->add_flag("--all", options.whole_flash, "The whole 1 MiB flash instead.");
    commands["read"]->add_flag("--force", options.force, "Replace FILE when it exists.");

    const std::string image_rule = "1 to " + std::to_string(kImageAreaSize) + " bytes";
    // Both ends are included: an empty file is refused, and one that fills the image area exactly
    // is accepted.
    const auto image_fits = [](std::uintmax_t size) { return size >= 1 && size <= kImageAreaSize; };
    CLI::App* update = commands["update"];
    add_sized_file(update, "IMAGE", image, "A firmware image", image_rule, image_fits);
    CLI::Option* update_model = add_target_options(update, options, target_text, true);
    update->add_flag("--no-backup", options.no_backup, "No backup before erasing.");
    update->add_flag("--force", options.force,
                     "Write IMAGE even when it holds only 0xFF bytes, which leaves the firmware erased.");
    update->add_flag("--skip-same", options.skip_same,
                     "Erase and write nothing when the flash already holds the image and the target id.");
    add_sha256_option(update, options.sha256);

    CLI::App* verify = commands["verify"];
    add_sized_file(verify, "IMAGE", image, "A firmware image", image_rule, image_fits);
    CLI::Option* verify_model = add_target_options(verify, options, target_text, false);
    add_sha256_option(verify, options.sha256);

    add_sized_file(commands["restore"], "BACKUP", backup, "A backup",
                   std::to_string(kBackupSize) + " bytes (read) or " + std::to_string(kFlashSize) + " (read --all)",
                   [](std::uintmax_t size) { return size == kBackupSize || size == kFlashSize; });

    commands["releases"]->add_flag("--refresh", options.refresh, "Fetch the release list and the VTX header first.");

    CLI::App* download = commands["download"];
    download->add_option("RELEASE", options.release, "A release tag of the stored catalogue.")->required()->type_name("");
    // Shares options.model with --model but does not set model_given, which stands for the option
    // alone.
    download->add_option("MODEL", options.model, "A model of that release.")->required()->type_name("");
    download->add_option("-o,--output", output, "Copy the firmware to FILE as well.")->type_name("FILE");
    download->add_flag("--force", options.force, "Replace the FILE of -o when it exists.");

    try {
        app.parse(argc, argv);
        // Thrown inside the try, so a missing command takes the same way out as other bad input,
        // JSON object included.
        if (manual->count() == 0 && app.get_subcommands().empty()) throw CLI::RequiredError("A command");
    } catch (const CLI::Success& help_or_version) {
        // Help and version arrive as exceptions too. Success derives from ParseError, so its
        // handler has to stand first, or a request for help would end as a usage error.
        return app.exit(help_or_version);
    } catch (const CLI::ParseError& error) {
        const bool command_parsed = std::any_of(std::begin(kCommands), std::end(kCommands),
                                                [&](const Command& command) { return commands[command.name]->parsed(); });
        const std::string text = parse_error_text(error, command_parsed, argc, argv);
        // Looked for in the raw arguments, because a parse that failed may not have filled
        // options.json.
        const bool json = std::any_of(argv + 1, argv + argc, [](const char* word) { return std::string(word) == "--json"; });
        if (json) {
            // With no command recognised the name is empty, which the object shows as null.
            Report report(command_parsed ? argv[1] : "", true);
            report.end(kExitUsage, text);
            report.print();
        }
        // Printed with --json as well, which governs standard output only. The text can quote the
        // operator's arguments, so it is escaped before it reaches the terminal.
        platform::write_text(stderr, "nimbrel: " + escaped(text) +
                                         "\nRun nimbrel --help for the commands, nimbrel COMMAND --help for one.\n");
        return kExitUsage;
    }
    // Answered before the signal handlers, the folder change and the log, none of which a manual
    // page needs.
    if (manual->count() > 0) {
        // --manual without a value leaves the text empty and means this platform; a name that is
        // not known gives an empty optional and ends as bad input.
        const std::optional<Platform> page_for = manual_platform.empty() ? kThisPlatform : platform_named(manual_platform);
        if (!page_for) {
            platform::write_text(stderr, "nimbrel: --manual takes linux or windows, not " + manual_platform + "\n");
            return kExitUsage;
        }
        std::fputs(manual_page(app, *page_for).c_str(), stdout);
        return kExitDone;
    }

    // Named against the start folder, before the working folder may take its place.
    options.file = absolute(file);
    options.image = absolute(image);
    options.backup = absolute(backup);
    options.output = absolute(output);
    settle_adapter_choice(options.adapter);
    // The check let capitals through, while the commands expect lower-case hex.
    std::transform(options.sha256.begin(), options.sha256.end(), options.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The text passed the same parser during parsing, so there is a value to take. The parser
    // refuses an empty text, so empty here means that the option was not given, and target_id
    // keeps its -1.
    if (!target_text.empty()) options.target_id = *parse_target_id(target_text);
    // Both options write to options.model, and the one of the command not parsed has a count of 0.
    // An empty name leaves the string as if nothing was given, so the count has to tell.
    options.model_given = update_model->count() > 0 || verify_model->count() > 0;

    // Before the first adapter call, so a stop request is seen wherever it comes.
    install_close_signals();
    // The log opens here, which is why the errors above are written straight to standard error.
    // From here on relative paths such as ./Data/ mean the chosen folder.
    enter_working_folder(choose_working_folder(!options.adapter.library.empty()), options.quiet);
    for (const Command& command : kCommands) {
        if (!commands[command.name]->parsed()) continue;
        // Null for a command that has no --adapter, such as releases, where the plain lookup would
        // throw.
        const CLI::Option* adapter = commands[command.name]->get_option_no_throw("--adapter");
        options.adapter_named = adapter != nullptr && adapter->count() > 0;
        Report report(command.name, options.json);
        const int status = command.run(options, report);
        // Printed after the command has ended and set its status and reason; without --json this
        // does nothing.
        report.print();
        return status;
    }
    // A parse that passed has named one of kCommands, so the loop returns before this line; it
    // gives the function a value on every path.
    return kExitUsage;
}

}  // namespace

#if defined(_WIN32)
// The arguments as Windows has them, wide: the narrow argv holds them in the ANSI code page, in
// which a name outside it has already turned into question marks.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> arguments;
    // The strings own the UTF-8 text and stay alive until run returns, since argv below holds bare
    // pointers into them.
    for (int i = 0; i < argc; ++i) arguments.push_back(platform::utf8_of(std::wstring_view(wide_argv[i])));
    std::vector<char*> argv;
    // A second loop, after the vector has its final size: a push_back may move the strings, and
    // the text of a short one moves with it, which would leave earlier pointers dangling.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // An argv ends with a null pointer by the language's rule; argc does not count it.
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
// The arguments are passed on as they came and are taken as UTF-8.
int main(int argc, char** argv) { return run(argc, argv); }
#endif
