#pragma once

#include <string>

#include "common/Address.h"

// The token of a "Proxy-Authorization: Basic" field: base64 of user ":" password.
std::string BasicProxyCredentials(const std::string& user, const std::string& password);

// Opens an HTTP CONNECT tunnel on a raw non-blocking socket: writes the request, reads the
// response header and decides whether the proxy accepted. Each Step does at most one write or
// read. The client never logs; a failure is kept as text for the owner to ask for.
// Owned by the socket operation that tunnels; the socket stays owned by that operation.
class CHttpClient
{
public:
    enum EState
    {
        STATE_START = 0,
        STATE_SENDING = 1,
        STATE_RECEIVING = 2,
        STATE_ESTABLISHED = 3,
        STATE_FAILED = 4
    };

    enum EResult
    {
        STEP_WANT_READ = 0,
        STEP_WANT_WRITE = 1,
        STEP_DONE = 2,
        STEP_FAILED = 3
    };

    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // False only when the buffers cannot be obtained. socket: its connect to the HTTP proxy
    // has been started; target: the endpoint the CONNECT request names; credentials: the
    // token of a Proxy-Authorization field (BasicProxyCredentials), empty for none.
    bool Init(int socket, const CAddress& target, const std::string& credentials = std::string());
    EResult Step();
    std::string GetErrorText();
    // Some of the request has gone out: the connection to the proxy stood.
    bool RequestStarted() const { return requestCursor != requestStart; }
    // The status code of a complete response header, -1 before one or when it has none.
    int GetStatusCode() const { return statusCode; }

private:
    EResult SendRequest();
    EResult ReceiveResponse();
    // Rejects by recording a message and returning STEP_FAILED; incomplete gives STEP_WANT_READ.
    EResult ParseResponse();
    // Stores text as the failure's message.
    EResult Fail(const std::string& text);
    // Stores the four-line block: reason, "---", what was received, "---".
    EResult Reject(const char* reason);

    EState state;
    int socket;
    char* requestStart;     // owned
    char* requestEnd;       // one past the request; its NUL is not sent
    char* requestCursor;    // next byte to write
    char* responseStart;    // owned, 4096 bytes
    char* responseLimit;    // reads stop here so a NUL always fits
    char* responseCursor;   // one past the last byte received
    std::string errorText;
    int statusCode;
};
