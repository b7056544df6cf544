#pragma once

// The TLS target of tests/support/tls_target.py as a child process on 127.0.0.1: a Python ssl
// server that tells the test, for each connection, what it saw (the SNI, a PROXY protocol
// header, the bytes and how the stream ended, whether the session was resumed). Started and
// ended by its PID.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"

namespace testsupport
{

// One connection as the target saw it: the fields of its report line, as text ("null" for none).
using TargetReport = std::map<std::string, std::string>;

class TlsTargetProcess
{
public:
    // options: the script's options besides the certificate and key (--echo, --max-tls12...).
    TlsTargetProcess(const std::string& chainFile, const std::string& keyFile, std::vector<std::string> options);
    ~TlsTargetProcess();
    TlsTargetProcess(const TlsTargetProcess&) = delete;
    TlsTargetProcess& operator=(const TlsTargetProcess&) = delete;

    // Starts the script and waits until it says its port; false when it does not.
    bool Start();
    unsigned short Port() const { return port; }
    // Waits until the target has reported this many connections; the reports so far either way.
    std::vector<TargetReport> WaitForReports(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    std::string Output() { return process.Stdout() + process.Stderr(); }

private:
    std::vector<std::string> argv;
    DaemonProcess process;
    unsigned short port = 0;
};

// The bytes the script sends with --answer, --send-first and --keep-sending: the SHA-256 of
// "answer", repeated and cut at length.
std::string AnswerPattern(size_t length);

// The fields of one flat JSON object on one line: strings unescaped for the simple texts the
// script writes, numbers, true, false and null as they stand.
TargetReport ParseReportLine(const std::string& line);

}  // namespace testsupport
