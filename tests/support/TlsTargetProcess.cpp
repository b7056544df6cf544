/*
 * Wraps the Python TLS target in a DaemonProcess: the constructor builds its command line, Start
 * launches it and polls its standard output for the port line, and WaitForReports rereads the
 * whole output every 20 ms, parsing every report line afresh. AnswerPattern and ParseReportLine
 * are free helpers for tests that check what the target sent and saw.
 */
#include "support/TlsTargetProcess.h"

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>
#include <utility>

#include <openssl/sha.h>

namespace testsupport
{

TlsTargetProcess::TlsTargetProcess(const std::string& chainFile, const std::string& keyFile,
                                   std::vector<std::string> options)
    : argv{"/usr/bin/python3", ZELVAN_SOURCE_DIR "/tests/support/tls_target.py", "--cert", chainFile, "--key", keyFile}
{
    // The caller's options follow the certificate and key arguments.
    argv.insert(argv.end(), options.begin(), options.end());
}

TlsTargetProcess::~TlsTargetProcess()
{
    process.Stop(SIGTERM);
}

bool TlsTargetProcess::Start()
{
    if (!process.Start(argv))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops polling once the script has ended, rather than waiting out the 20 s.
    while (std::chrono::steady_clock::now() < deadline && process.IsRunning())
    {
        std::string output = process.Stdout();
        size_t at = output.find("PORT ");
        // If "PORT " is absent, at is npos and so is end, so the line is only parsed once
        // complete: for "PORT 43123\n", at is 0, end 10, and substr(5, 5) gives "43123".
        size_t end = output.find('\n', at);
        if (at != std::string::npos && end != std::string::npos)
        {
            port = static_cast<unsigned short>(std::stoi(output.substr(at + 5, end - at - 5)));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<TargetReport> TlsTargetProcess::WaitForReports(size_t count, std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    std::vector<TargetReport> reports;
    for (;;)
    {
        // The output holds every report so far, so the list is rebuilt each round rather than
        // extended.
        reports.clear();
        std::istringstream lines(process.Stdout());
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty() && line[0] == '{' && lines.good())
                reports.push_back(ParseReportLine(line));
        if (reports.size() >= count || std::chrono::steady_clock::now() >= until)
            return reports;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string AnswerPattern(size_t length)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("answer"), 6, digest);
    std::string pattern;
    pattern.reserve(length);
    while (pattern.size() < length)
        pattern.append(reinterpret_cast<char*>(digest), std::min(sizeof(digest), length - pattern.size()));
    return pattern;
}

TargetReport ParseReportLine(const std::string& line)
{
    TargetReport fields;
    // Starts past the opening brace; each round reads one quoted key and its value.
    size_t at = 1;
    while (at < line.size())
    {
        size_t keyStart = line.find('"', at);
        if (keyStart == std::string::npos)
            break;
        size_t keyEnd = line.find('"', keyStart + 1);
        std::string key = line.substr(keyStart + 1, keyEnd - keyStart - 1);
        size_t valueStart = line.find_first_not_of(" :", keyEnd + 1);
        std::string value;
        if (line[valueStart] == '"')
        {
            size_t cursor = valueStart + 1;
            for (; cursor < line.size() && line[cursor] != '"'; ++cursor)
            {
                if (line[cursor] == '\\')
                    ++cursor;
                value += line[cursor];
            }
            at = cursor + 1;
        }
        else
        {
            // Unquoted values (numbers, true, false, null) run to the next comma or closing brace:
            // for {"bytes": 5} the value is "5".
            size_t valueEnd = line.find_first_of(",}", valueStart);
            value = line.substr(valueStart, valueEnd - valueStart);
            at = valueEnd;
        }
        fields[key] = value;
        at = line.find_first_of(",}", at);
        // A closing brace or the end of the line ends the object; otherwise the comma is skipped.
        if (at == std::string::npos || line[at] == '}')
            break;
        ++at;
    }
    return fields;
}

}  // namespace testsupport
