// nimbrel, the command line: every job of the window from a shell, on the same programmer and
// catalogue code, plus reading and restoring the flash.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "flash.h"
#include "platform.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDescription[] =
    "Reads, updates and restores the SPI flash of a VTX through a CH341 adapter, and fetches the "
    "firmware releases, like the Nimbrel Programmer window. It works in the folder it is started in "
    "(./dll/CH341DLL.DLL, ./Data/), or in the user's folder of the window's launcher when only that "
    "one has dll/CH341DLL.DLL: $XDG_DATA_HOME/NimbrelProgrammer on Linux, "
    "%LOCALAPPDATA%\\NimbrelProgrammer on Windows.";

constexpr char kFooter[] =
    "Examples:\n"
    "  nimbrel probe --wait 10\n"
    "  nimbrel read backup.bin\n"
    "  nimbrel update fw.bin --model alpha_race --wait 30\n"
    "  nimbrel restore Data/Backup/20250102T030405.678Z-EF4014.bin\n"
    "  nimbrel releases --refresh\n"
    "  nimbrel download v2.2.1 alpha_race\n"
    "\n"
    "Exit status: 0 done; 1 the operation failed; 2 a usage error, no adapter or no accepted flash.\n"
    "Results go to standard output, errors and progress to standard error and to\n"
    "./Data/Log/NimbrelProgrammer.log.";

// Decimal or 0x hexadecimal, 0 to 255.
std::optional<int> parse_target_id(const std::string& text) {
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    int value = -1;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (error != std::errc() || end != last || value < 0 || value > 255) return std::nullopt;
    return value;
}

// A required file argument whose size `fits`, which `rule` says in words; checked while the
// arguments are parsed.
template <typename Fits>
void add_sized_file(CLI::App* command, const char* name, std::string& path, const std::string& what,
                    const std::string& rule, Fits fits) {
    const CLI::Validator size_check(
        [=](std::string& file) -> std::string {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(file, error);
            if (error) return "cannot read " + file + ": " + error.message();
            if (fits(size)) return {};
            return file + " has " + std::to_string(size) + " bytes; " + what + " has " + rule;
        },
        "");
    command->add_option(name, path, what + ", " + rule)->required()->check(size_check)->type_name("");
}

void add_quiet(CLI::App* command, Options& options) {
    command->add_flag("-q,--quiet", options.quiet, "no progress and no log lines on standard error, errors only");
}

// The options of the commands that use the adapter.
void add_adapter_options(CLI::App* command, Options& options) {
    command->add_option("--library", options.library, "adapter library to use instead of ./dll/CH341DLL.DLL")
        ->type_name("PATH");
    command->add_option("--wait", options.wait_seconds,
                        "wait that long for the adapter and an accepted flash (default 0: look once)")
        ->check(CLI::Validator(CLI::NonNegativeNumber).description(""))
        ->type_name("SECONDS");
    add_quiet(command, options);
}

std::string absolute(const std::string& path) { return path.empty() ? path : fs::absolute(path).string(); }

// The commands; the options of each are added in main.
struct Command {
    const char* name;
    const char* summary;
    const char* example;
    bool uses_adapter;
    int (*run)(const Options&);
};

constexpr Command kCommands[] = {
    {"probe", "whether the adapter and an accepted flash are there, the JEDEC id, the target id and its models",
     "nimbrel probe --json", true, probe_command},
    {"read", "read the image area and the target id sector (0x000000-0x010FFF) twice; write FILE when both agree",
     "nimbrel read vtx.bin --wait 5", true, read_command},
    {"update", "back up what the update erases into ./Data/Backup/, then write IMAGE and its target id and verify",
     "nimbrel update fw.bin --target-id 0x21 --wait 30", true, update_command},
    {"restore", "write a backup made by read or update back over 0x000000-0x010FFF and verify every byte",
     "nimbrel restore Data/Backup/20250102T030405.678Z-EF4014.bin", true, restore_command},
    {"releases", "the stored catalogue: releases, their models and archives", "nimbrel releases --refresh --json",
     false, releases_command},
    {"download", "download and unpack the archive of MODEL in RELEASE into ./Data/Temp/; print the firmware's path",
     "nimbrel update \"$(nimbrel download v2.2.1 alpha_race)\" --model alpha_race", false, download_command},
};

}  // namespace

int main(int argc, char** argv) {
    platform::name_this_thread("nimbrel");
    Options options;
    std::string file, image, backup, target_text;

    CLI::App app(kDescription, "nimbrel");
    app.set_version_flag("--version", std::string("nimbrel ") + NIMBREL_VERSION);
    app.footer(kFooter);
    app.require_subcommand(1);
    std::map<std::string, CLI::App*> commands;
    for (const Command& command : kCommands) {
        CLI::App* sub = app.add_subcommand(command.name, command.summary);
        sub->footer(std::string("Example: ") + command.example);
        if (command.uses_adapter) {
            add_adapter_options(sub, options);
        } else {
            add_quiet(sub, options);
        }
        commands[command.name] = sub;
    }

    commands["probe"]->add_flag("--json", options.json, "print one JSON object");

    commands["read"]->add_option("FILE", file, "where the bytes go")->required()->type_name("");
    commands["read"]->add_flag("--all", options.whole_flash, "the whole 1 MiB flash instead");

    CLI::App* update = commands["update"];
    add_sized_file(update, "IMAGE", image, "a firmware image", "at most " + std::to_string(kImageAreaSize) + " bytes",
                   [](std::uintmax_t size) { return size <= kImageAreaSize; });
    CLI::Option_group* target = update->add_option_group("target id", "the target id written after the image, one of");
    target->add_option("--model", options.model, "the id of this model in the stored VTX header")->type_name("NAME");
    target->add_option("--target-id", target_text, "this id, decimal or 0x hexadecimal, 0 to 255")
        ->check(CLI::Validator(
            [](std::string& text) { return parse_target_id(text) ? std::string() : "not 0 to 255: " + text; }, ""))
        ->type_name("N");
    target->add_flag("--keep-target", options.keep_target, "the id the flash holds now");
    target->require_option(1);
    update->add_flag("--no-backup", options.no_backup, "no backup before erasing");

    add_sized_file(commands["restore"], "BACKUP", backup, "a backup",
                   std::to_string(kBackupSize) + " bytes (read) or " + std::to_string(kFlashSize) + " (read --all)",
                   [](std::uintmax_t size) { return size == kBackupSize || size == kFlashSize; });

    commands["releases"]->add_flag("--refresh", options.refresh, "fetch the release list and the VTX header first");
    commands["releases"]->add_flag("--json", options.json, "print one JSON object");

    commands["download"]->add_option("RELEASE", options.release, "a release tag of the stored catalogue")
        ->required()
        ->type_name("");
    commands["download"]->add_option("MODEL", options.model, "a model of that release")->required()->type_name("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? kExitDone : kExitUsage;
    }

    // Named against the start folder, before the working folder may take its place.
    options.file = absolute(file);
    options.image = absolute(image);
    options.backup = absolute(backup);
    options.library = absolute(options.library);
    if (!target_text.empty()) options.target_id = *parse_target_id(target_text);

    enter_working_folder(choose_working_folder(!options.library.empty()), options.quiet);
    for (const Command& command : kCommands) {
        if (commands[command.name]->parsed()) return command.run(options);
    }
    return kExitUsage;
}
