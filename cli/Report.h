// What a command says when it ends. As text: the command's result lines on standard output, its
// errors on standard error. With --json: nothing on standard output but one object at the end,
// which carries the same fields for every command (listed in the manual) and the command's own
// beside them.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "Log.h"

class Report {
public:
    Report(std::string command, bool json);

    bool json() const { return json_; }
    // A result line on standard output as text; with --json the fields say it instead.
    void say(const char* format, ...) NIMBREL_PRINTF(2);
    void set(const std::string& key, nlohmann::json value) { fields_[key] = std::move(value); }
    // The end: the status, and for anything but kExitDone the reason (by default the error the
    // command reported last). Returns the status, so a command can end with `return end(...)`.
    int end(int status, std::string reason = {});
    // The JSON object, with --json; called once, after end.
    void print() const;

private:
    std::string command_;
    bool json_;
    std::chrono::steady_clock::time_point started_;
    nlohmann::json fields_ = nlohmann::json::object();
    int status_ = 0;
    std::string reason_;
};

// A text field: null when there is no text.
nlohmann::json text_or_null(const std::string& text);

// The image fields of update and verify: path, size and SHA-256, which it returns.
std::string set_image_fields(Report& report, const std::string& path, const std::string& bytes);
