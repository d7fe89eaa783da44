/*
 * Loads the program's settings by reading config.json whole, parsing it into a JsonNode tree that
 * keeps duplicate members, and decoding that tree onto a default-initialized Config. The decoding
 * uses a table of Field entries whose setters write straight into the Config's members.
 * decodeObject walks each object's members in document order and hands each one to its field's
 * setter, which checks the JSON kind and leaves the field alone on null. validate then checks the
 * decoded record rule by rule, returns the first failure, prints warnings and raises a too-short
 * reconnect interval. NewConfig runs these steps in that order and wraps each failure with the
 * stage it came from.
 */
#include "backend/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "backend/config/json_tree.h"
#include "base/console.h"
#include "base/go_json.h"
#include "base/gotime.h"
#include "base/host_name.h"
#include "base/os_error.h"
#include "base/stun_url.h"

namespace trevanik::config {

namespace {

// Opened relative to the working directory, so the process's current directory decides which file
// is read.
constexpr const char* kConfigFile = "config.json";

// Reads in 64 KiB chunks until read returns 0, so a file of any size is read whole. A read
// interrupted by a signal is retried, and errno is saved before close so the message reports the
// read's error rather than anything close might set.
Result<std::string> readWholeFile(const char* name) {
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("open {}: {}", name, osErrorText(errno)));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error(fmt::format("read {}: {}", name, osErrorText(err)));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Key comparison without regard to letter case, with the two non-ASCII letters that fold onto
// ASCII ones (KELVIN SIGN onto k, LONG S onto s).
std::string foldKey(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // A multi-byte sequence is matched as a whole and replaced by one ASCII letter, and i
        // skips its remaining bytes. Every other byte is copied with only A to Z lowered, so
        // "webServer" and "WEBSERVER" both fold to "webserver".
        if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out += 's';
            i += 1;
        } else {
            char c = key[i];
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
    }
    return out;
}

// Bounds of webServer.maxMessageBytes: the smallest still carries a small schedule, the largest
// keeps one browser from holding a gigabyte of memory.
constexpr int kMinMessageBytes = 16 * 1024;
constexpr int kMaxMessageBytes = 1024 * 1024 * 1024;
// Upper bound for webServer.ioThreads; validate refuses anything from 0 down and anything above
// it.
constexpr int kMaxIOThreads = 64;

// Decoding of one node into one field; path names the field in messages ("obs.port").
using Setter = std::function<Status(const JsonNode&, const std::string& path)>;

// One accepted member name and the setter that decodes its value; decodeObject matches the name
// exactly first and only then after folding.
struct Field {
    const char* key;
    Setter set;
};

// Produces messages such as "obs.port must be an integer, got a string", naming only the kind that
// was found and never the value, so a password given with the wrong type is not echoed.
Error wrongType(const std::string& path, const char* want, const JsonNode& got) {
    return Error(fmt::format("{} must be {}, got {}", path, want, kindName(got.kind)));
}

// Members are applied in document order: a later key overrides an earlier one, an exact key
// match wins over one that differs in case, unknown keys are ignored and null changes nothing.
Status decodeObject(const JsonNode& node, const std::string& path,
                    const std::vector<Field>& fields) {
    // A null object, like a null leaf, keeps every default inside it.
    if (node.kind == JsonNode::Kind::Null) return {};
    if (node.kind != JsonNode::Kind::Object) {
        // An empty path means the document root, which gets its own message because it has no
        // field name.
        if (path.empty()) {
            return Error(
                fmt::format("the document must be a JSON object, got {}", kindName(node.kind)));
        }
        return wrongType(path, "an object", node);
    }
    // Example: in webServer, "Port":"1" followed by "port":"2" matches once after folding and once
    // exactly, and both are applied in turn, so Port ends as "2".
    for (const auto& [key, value] : node.members) {
        const Field* match = nullptr;
        for (const auto& f : fields) {
            if (key == f.key) {
                match = &f;
                break;
            }
        }
        // Folding is tried only when no field matches exactly, so a key equal to one field's name
        // is never taken by another field that folds to the same text.
        if (match == nullptr) {
            const std::string folded = foldKey(key);
            for (const auto& f : fields) {
                if (folded == foldKey(f.key)) {
                    match = &f;
                    break;
                }
            }
        }
        // Unknown keys are skipped silently, so a misspelled name leaves its default in place.
        if (match == nullptr) continue;
        // The child path uses the field's own spelling, not the document's key, so
        // "WebServer"/"PORT" is still reported as "webServer.port"; from the root "" the path
        // becomes "webServer", then "webServer.port".
        Status st = match->set(value, path.empty() ? match->key : path + "." + match->key);
        // Decoding stops at the first error, and members already applied keep their new values;
        // NewConfig then discards the whole record.
        if (!st.ok()) return st;
    }
    return {};
}

// Each setter captures its field by reference, so the Config it writes to must outlive it;
// decodeConfig builds the setters and uses them within one call.
Setter text(std::string& field) {
    return [&field](const JsonNode& n, const std::string& path) -> Status {
        if (n.kind == JsonNode::Kind::Null) return {};
        if (n.kind != JsonNode::Kind::String) return wrongType(path, "a string", n);
        field = n.text;
        return {};
    };
}

Setter integer(int& field) {
    return [&field](const JsonNode& n, const std::string& path) -> Status {
        switch (n.kind) {
            case JsonNode::Kind::Null: return {};
            case JsonNode::Kind::Integer:
                // Only values within int are taken: 3000000000 arrives as Integer but exceeds
                // INT_MAX and is refused. The tree gives Unsigned only to values above the signed
                // 64-bit range, so that kind is always out of range.
                if (n.integer < INT_MIN || n.integer > INT_MAX) {
                    return Error(fmt::format("{} is out of range", path));
                }
                field = static_cast<int>(n.integer);
                return {};
            case JsonNode::Kind::Unsigned: return Error(fmt::format("{} is out of range", path));
            // The tree keeps any number written with a fraction or an exponent as Float, so 8080.0
            // and 1e3 are both refused even though they are whole.
            case JsonNode::Kind::Float:
                return Error(fmt::format(
                    "{} must be an integer, got a number with a fraction or an exponent", path));
            default: return wrongType(path, "an integer", n);
        }
    };
}

Setter boolean(bool& field) {
    return [&field](const JsonNode& n, const std::string& path) -> Status {
        if (n.kind == JsonNode::Kind::Null) return {};
        if (n.kind != JsonNode::Kind::Boolean) return wrongType(path, "true or false", n);
        field = n.boolean;
        return {};
    };
}

Setter textList(std::vector<std::string>& field) {
    return [&field](const JsonNode& n, const std::string& path) -> Status {
        if (n.kind == JsonNode::Kind::Null) return {};
        if (n.kind != JsonNode::Kind::Array) return wrongType(path, "a list of strings", n);
        // Items are collected into a local list and assigned only after all of them pass, so a bad
        // item leaves the field as it was. The error names the item, as in
        // "webServer.allowedHosts[2]".
        std::vector<std::string> items;
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            const JsonNode& item = n.items[i];
            if (item.kind != JsonNode::Kind::String) {
                return wrongType(fmt::format("{}[{}]", path, i), "a string", item);
            }
            items.push_back(item.text);
        }
        // A given list replaces the default entirely rather than adding to it.
        field = std::move(items);
        return {};
    };
}

// Any JSON value; null clears it, as for a value of any type.
Setter anyJson(nlohmann::json& field) {
    return [&field](const JsonNode& n, const std::string&) -> Status {
        // toJson keeps the last value of a repeated key, which matches the last-wins rule that
        // decodeObject applies to known fields.
        field = n.toJson();
        return {};
    };
}

Setter object(std::vector<Field> fields) {
    // The field table is moved into the lambda, so each nested object owns its own table while its
    // setters still point into the Config.
    return [fields = std::move(fields)](const JsonNode& n, const std::string& path) {
        return decodeObject(n, path, fields);
    };
}

Status decodeConfig(const JsonNode& root, Config& c) {
    auto& ms = c.MediaSource;
    auto& ws = c.WebServer;
    auto& obs = c.OBS;
    auto& ds = c.Scheduler.DefaultSource;
    // Every setter refers into c, so this table is valid only inside this call. Members not listed
    // here, such as the derived video sizes and the timeouts, cannot be set from the file.
    const std::vector<Field> fields{
        {"mediaSource", object({{"videoDeviceIdentifier", text(ms.VideoDeviceIdentifier)},
                                {"audioDeviceIdentifier", text(ms.AudioDeviceIdentifier)},
                                {"quality", text(ms.Quality)}})},
        {"webServer", object({{"port", text(ws.Port)},
                              {"user", text(ws.User)},
                              {"password", text(ws.Password)},
                              {"hlsPath", text(ws.HlsPath)},
                              {"enableTls", boolean(ws.EnableTLS)},
                              {"certFilePath", text(ws.CertFilePath)},
                              {"keyFilePath", text(ws.KeyFilePath)},
                              {"stunServer", text(ws.StunServer)},
                              {"maxMessageBytes", integer(ws.MaxMessageBytes)},
                              {"ioThreads", integer(ws.IOThreads)},
                              {"maxConnections", integer(ws.MaxConnections)},
                              {"maxConnectionsPerAddress", integer(ws.MaxConnectionsPerAddress)},
                              {"allowedHosts", textList(ws.AllowedHosts)},
                              {"maxWhepSessions", integer(ws.MaxWhepSessions)},
                              {"maxWhepSessionsPerAddress", integer(ws.MaxWhepSessionsPerAddress)},
                              {"maxPreviews", integer(ws.MaxPreviews)}})},
        {"obs", object({{"host", text(obs.Host)},
                        {"port", integer(obs.Port)},
                        {"password", text(obs.Password)},
                        {"reconnectInterval", integer(obs.ReconnectInterval)},
                        {"scheduleScene", text(obs.ScheduleScene)},
                        {"scheduleSceneAux", text(obs.ScheduleSceneAux)},
                        {"sourceNamePrefix", text(obs.SourceNamePrefix)}})},
        {"paths",
         object({{"logFile", text(c.Paths.LogFile)}, {"schedule", text(c.Paths.Schedule)}})},
        {"scheduler",
         object({{"defaultSource", object({{"name", text(ds.Name)},
                                           {"inputKind", text(ds.InputKind)},
                                           {"uri", text(ds.URI)},
                                           {"inputSettings", anyJson(ds.InputSettings)},
                                           {"transform", anyJson(ds.Transform)}})}})},
    };
    // The empty path marks the document root for decodeObject's messages.
    return decodeObject(root, "", fields);
}

void printToStderr(std::string_view line) {
    // The default printer used by NewConfig(): each line gets the prefix that formatLogPrefix
    // builds from the current time.
    writeConsoleLine(Stream::Err, formatLogPrefix(GoTime::now()) + std::string(line));
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty segments are dropped, so "a//b/" gives ["a","b"] and "/" gives nothing. The loop
    // continues while start is at the end so that a final segment is kept, and it stops once start
    // passes the end.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The listener takes exactly this port: a text that is no port at all would leave the program
// running without its console. "0" lets the system choose a free port (test rigs read it back).
Status validatePort(const std::string& port, const char* fieldName) {
    // Allowing at most five digits keeps stol within range and rejects signs, spaces and empty
    // text. "08080" passes as 8080, "65536" fails the range check, and "00" fails because only the
    // exact text "0" may mean zero.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    const long value = digits ? std::stol(port) : -1;
    if (value < 0 || value > 65535 || (value == 0 && port != "0")) {
        return Error(fmt::format("{} must be a decimal port number from 1 to 65535, got \"{}\"",
                                 fieldName, port));
    }
    return {};
}

// A PEM file the HTTPS listener will read at start; checked here so that a wrong path ends the
// program with its reason instead of leaving it without a console.
Status validateReadableFile(const std::string& path, const char* fieldName) {
    // O_NONBLOCK keeps open from waiting when the path names a FIFO. fstat then rejects that and
    // anything else that is not a regular file, such as a directory.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Error(
            fmt::format("{} cannot be read: open {}: {}", fieldName, path, osErrorText(errno)));
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        return Error(fmt::format("{} cannot be read: {} is not a regular file", fieldName, path));
    }
    return {};
}

}  // namespace

Status validateSafeRelativePath(const std::string& path, const std::string& fieldName) {
    if (path.empty()) return Error(fieldName + " cannot be empty");
    if (path[0] == '/') {
        return Error(
            fmt::format("{} must be a relative path, got absolute path: {}", fieldName, path));
    }
    // This is checked on the raw text, so any path beginning with "..", "..x" included, is refused
    // before splitting.
    if (path.starts_with("..")) {
        return Error(fmt::format("{} cannot start with '..': {}", fieldName, path));
    }
    // "." steps are dropped, so "./hls" becomes ["hls"], while "." or "./" leaves nothing and is
    // refused as the working directory.
    std::vector<std::string> steps;
    for (auto& part : splitPath(path)) {
        if (part == "..") {
            return Error(fmt::format("{} contains directory traversal: {}", fieldName, path));
        }
        if (part != ".") steps.push_back(std::move(part));
    }
    if (steps.empty()) {
        return Error(fmt::format("{} cannot be the working directory: {}", fieldName, path));
    }
    // The folder is emptied and removed later: through a link that could be any folder at all.
    std::string prefix;
    // Example "a/b/c": lstat checks "a", then "a/b", then "a/b/c". lstat sees a link itself rather
    // than its target, so a link at any existing level is refused.
    for (const auto& step : steps) {
        prefix += prefix.empty() ? step : "/" + step;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) break;  // the rest does not exist yet
        if (S_ISLNK(st.st_mode)) {
            return Error(
                fmt::format("{} must not pass through a symbolic link: {}", fieldName, path));
        }
    }
    return {};
}

Status validate(Config& c, const ConfigPrinter& print) {
    // Rules run in a fixed order and the first failure is returned, so later rules go unchecked
    // and their warnings are not printed. Warnings never stop loading.
    if (c.OBS.ScheduleScene.empty() || c.OBS.ScheduleSceneAux.empty()) {
        return Error("obs.scheduleScene and obs.scheduleSceneAux are required fields");
    }
    if (c.OBS.Password.empty()) {
        print(
            "[CONFIG] WARN: obs.password is empty. Ensure OBS WebSocket auth is disabled if this "
            "is intentional.");
    }
    if (c.WebServer.User.empty() || c.WebServer.Password.empty()) {
        print(
            "[CONFIG] WARN: webServer.user or webServer.password is empty. Web server "
            "authentication will be disabled.");
    }
    if (c.WebServer.EnableTLS &&
        (c.WebServer.CertFilePath.empty() || c.WebServer.KeyFilePath.empty())) {
        return Error(
            "webServer.certFilePath and webServer.keyFilePath are required when TLS is enabled");
    }
    // The files are opened only after both paths are known to be non-empty, and the certificate is
    // checked before the key.
    if (c.WebServer.EnableTLS) {
        if (Status st = validateReadableFile(c.WebServer.CertFilePath, "webServer.certFilePath");
            !st.ok()) {
            return st;
        }
        if (Status st = validateReadableFile(c.WebServer.KeyFilePath, "webServer.keyFilePath");
            !st.ok()) {
            return st;
        }
    }
    if (Status st = validatePort(c.WebServer.Port, "webServer.port"); !st.ok()) return st;
    // The accepted range is 16384 to 1073741824 bytes; the default of 4 MiB lies inside it.
    if (c.WebServer.MaxMessageBytes < kMinMessageBytes ||
        c.WebServer.MaxMessageBytes > kMaxMessageBytes) {
        return Error(fmt::format("webServer.maxMessageBytes must be from {} to {}, got {}",
                                 kMinMessageBytes, kMaxMessageBytes, c.WebServer.MaxMessageBytes));
    }
    if (c.WebServer.IOThreads < 1 || c.WebServer.IOThreads > kMaxIOThreads) {
        return Error(fmt::format("webServer.ioThreads must be from 1 to {}, got {}", kMaxIOThreads,
                                 c.WebServer.IOThreads));
    }
    if (c.WebServer.MaxConnections < 1) {
        return Error(fmt::format("webServer.maxConnections must be at least 1, got {}",
                                 c.WebServer.MaxConnections));
    }
    if (c.WebServer.MaxConnectionsPerAddress < 1) {
        return Error(fmt::format("webServer.maxConnectionsPerAddress must be at least 1, got {}",
                                 c.WebServer.MaxConnectionsPerAddress));
    }
    for (std::size_t i = 0; i < c.WebServer.AllowedHosts.size(); ++i) {
        const std::string& name = c.WebServer.AllowedHosts[i];
        // Each entry must pass isHostName. The error gives the entry's index and the text as
        // goQuote renders it.
        if (!isHostName(name)) {
            return Error(fmt::format(
                "webServer.allowedHosts[{}] must be a host name without scheme or port, got {}", i,
                goQuote(name)));
        }
    }
    if (c.WebServer.MaxWhepSessions < 1) {
        return Error(fmt::format("webServer.maxWhepSessions must be at least 1, got {}",
                                 c.WebServer.MaxWhepSessions));
    }
    if (c.WebServer.MaxWhepSessionsPerAddress < 1) {
        return Error(fmt::format("webServer.maxWhepSessionsPerAddress must be at least 1, got {}",
                                 c.WebServer.MaxWhepSessionsPerAddress));
    }
    if (c.WebServer.MaxPreviews < 1) {
        return Error(fmt::format("webServer.maxPreviews must be at least 1, got {}",
                                 c.WebServer.MaxPreviews));
    }
    if (Status st = validateSafeRelativePath(c.WebServer.HlsPath, "webServer.hlsPath"); !st.ok()) {
        return st;
    }
    // An empty StunServer is accepted; any other text must be accepted by parseStunUrl.
    if (!c.WebServer.StunServer.empty() && !parseStunUrl(c.WebServer.StunServer)) {
        return Error(fmt::format(
            "webServer.stunServer must be empty or \"stun:host\" or \"stun:host:port\", got {}",
            goQuote(c.WebServer.StunServer)));
    }
    // With no prefix the switcher would take the operator's own inputs for its own.
    if (c.OBS.SourceNamePrefix.empty()) return Error("obs.sourceNamePrefix cannot be empty");
    // This is the only rule that changes the record: 0 or a negative interval becomes 1 after a
    // warning, which is why validate takes a non-const Config.
    if (c.OBS.ReconnectInterval < 1) {
        print(fmt::format("[CONFIG] WARN: obs.reconnectInterval is {}; using 1 second instead.",
                          c.OBS.ReconnectInterval));
        c.OBS.ReconnectInterval = 1;
    }
    return {};
}

Result<Config> NewConfig() {
    // Same as NewConfig(print) with printToStderr as the printer.
    return NewConfig(printToStderr);
}

Result<Config> NewConfig(const ConfigPrinter& print) {
    // A read failure is wrapped as "failed to read config file 'config.json'". A JSON syntax error
    // and a decoding error both appear under "failed to parse".
    Result<std::string> data = readWholeFile(kConfigFile);
    if (!data.ok()) {
        return Error::wrap(fmt::format("failed to read config file '{}'", kConfigFile),
                           data.error());
    }
    Config c;
    Result<JsonNode> tree = parseJsonTree(*data);
    // decodeConfig runs only on a tree that parsed; otherwise the parse error becomes the status.
    Status decoded = tree.ok() ? decodeConfig(*tree, c) : Status(tree.error());
    if (!decoded.ok()) {
        return Error::wrap(fmt::format("failed to parse config file '{}'", kConfigFile),
                           decoded.error());
    }
    if (Status st = validate(c, print); !st.ok()) {
        return Error::wrap("config validation failed", st.error());
    }
    // The success line is printed only after validation passes, so a caller that sees it holds a
    // checked record.
    print(fmt::format("[CONFIG] Configuration loaded successfully from '{}'.", kConfigFile));
    return c;
}

}  // namespace trevanik::config
