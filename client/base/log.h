// The process log: one file (client.log), each line stamped with the local
// date and time, then the logged values separated by single blanks.
#pragma once

#include <concepts>
#include <exception>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zk::log {

// Opens file for appending (0600, created if missing) and sends every later
// line there. When the file is larger than truncateAbove bytes it is emptied
// first. Returns false when the file can't be opened.
bool openFile(const std::string& file, int64_t truncateAbove);

// Stops logging and closes the file.
void close();

// Writes one finished line (without the stamp); safe from any thread. Lines
// go to the standard error stream while no file is open.
void writeLine(std::string_view text);

// "2006/01/02 15:04:05 " for the current local time.
std::string stamp();

namespace detail {
inline void put(std::string& s, std::string_view v) { s += v; }
inline void put(std::string& s, const char* v) { s += v; }
inline void put(std::string& s, const std::string& v) { s += v; }
inline void put(std::string& s, bool v) { s += v ? "true" : "false"; }
inline void put(std::string& s, const Error& e) { s += e ? e.text() : "<nil>"; }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void put(std::string& s, T v) {
    s += std::to_string(v);
}
}  // namespace detail

// Logs the values separated by single blanks: texts as they are, booleans as
// true/false, integers in decimal, an error as its text or "<nil>".
template <class... A>
void line(const A&... values) {
    std::string s;
    bool first = true;
    ((s += first ? "" : " ", first = false, detail::put(s, values)), ...);
    writeLine(s);
}

// Runs fn at the edge of a thread or a callback, where nothing may unwind:
// an exception is logged as "panic in", where, and its message. False when
// fn threw.
template <class F>
bool guarded(std::string_view where, F&& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        line("panic in", where, e.what());
    } catch (...) {
        line("panic in", where, "unknown exception");
    }
    return false;
}

}  // namespace zk::log
