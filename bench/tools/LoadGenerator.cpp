// The benchmark's load generator. Talks plain TCP to a relay, or TLS straight to the target
// with --tls, and prints one line of JSON per run (LoadScenarios.h).
//
//   bench_load MODE --port N [--host 127.0.0.1] [--tls CAFILE] [--watch PID]
//              [--bytes N] [--count N] [--parallel N] [--size N] [--seconds S]
//
//   upload      sends --bytes to the sink; MiB/s and the watched process tree's CPU seconds
//   download    receives --bytes from the source; the same figures
//   echo        --count round trips of --size bytes on one connection; p50 and p99 in µs
//   connrate    --count short connections, --parallel at a time, each one echo of one byte
//   churn       connrate one at a time while one session echoes --size bytes every millisecond
//   idle        opens --count connections (one echo each), says "ready", holds them until a
//               line arrives on standard input, then closes them
//   integrity   a full-duplex echo stream of --bytes in pieces of random size, checked byte by byte
//   burst       --count clients connect at once, each echoes --size bytes once; time to the echo

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/ssl.h>

#include "BenchNet.h"
#include "LoadScenarios.h"

namespace
{

bool ParseOptions(int argc, char** argv, CLoadOptions* options, std::string* caFile)
{
    if (argc < 2)
        return false;
    options->mode = argv[1];
    for (int i = 2; i < argc; ++i)
    {
        std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (name == "--host")
            options->host = value;
        else if (name == "--port")
            options->port = atoi(value);
        else if (name == "--tls")
            *caFile = value;
        else if (name == "--watch")
            options->watch = static_cast<pid_t>(atoi(value));
        else if (name == "--bytes")
            options->bytes = strtoull(value, nullptr, 10);
        else if (name == "--count")
            options->count = atol(value);
        else if (name == "--parallel")
            options->parallel = atoi(value);
        else if (name == "--size")
            options->size = atoi(value);
        else if (name == "--seconds")
            options->seconds = atof(value);
        else
            return false;
    }
    return options->port > 0 && options->parallel > 0 && options->size > 0 && options->count > 0 &&
           options->seconds > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLoadOptions options;
    std::string caFile;
    if (!ParseOptions(argc, argv, &options, &caFile))
    {
        fprintf(stderr, "usage: bench_load upload|download|echo|connrate|churn|idle|integrity|burst --port N [--host A] "
                        "[--tls CAFILE] [--watch PID] [--bytes N] [--count N] [--parallel N] [--size N] "
                        "[--seconds S]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!caFile.empty())
    {
        std::string error;
        options.tls = MakeClientContext(caFile.c_str(), &error);
        if (options.tls == nullptr)
        {
            fprintf(stderr, "bench_load: %s\n", error.c_str());
            return 1;
        }
    }
    int status = 2;
    if (options.mode == "upload")
        status = RunUpload(options);
    else if (options.mode == "download")
        status = RunDownload(options);
    else if (options.mode == "echo")
        status = RunEcho(options);
    else if (options.mode == "connrate")
        status = RunConnectionRate(options);
    else if (options.mode == "churn")
        status = RunChurn(options);
    else if (options.mode == "idle")
        status = RunIdle(options);
    else if (options.mode == "integrity")
        status = RunIntegrity(options);
    else if (options.mode == "burst")
        status = RunBurst(options);
    else
        fprintf(stderr, "bench_load: unknown mode %s\n", options.mode.c_str());
    fflush(stdout);
    SSL_CTX_free(options.tls);
    return status;
}
