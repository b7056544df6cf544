#include "socketop/HttpClient.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <openssl/evp.h>

#include "common/EscapedText.h"
#include "reactor/SocketUtils.h"

namespace
{

const char REQUEST_FORMAT[] =
    "CONNECT %s:%hu HTTP/1.1\r\n"
    "User-Agent: Orlumen Zelvan Remote Support Proxy\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Host: %s\r\n"
    "%s"
    "\r\n";
const char AUTHORIZATION_FIELD[] = "Proxy-Authorization: Basic ";

const int RESPONSE_SIZE = 4096;

// "_" stands for any one character; everything else compares without regard to case.
const char STATUS_PATTERN[] = "HTTP/1._ 200 ";
const size_t STATUS_PATTERN_LENGTH = sizeof(STATUS_PATTERN) - 1;

bool MatchesStatusPattern(const char* text)
{
    for (size_t i = 0; i < STATUS_PATTERN_LENGTH; ++i)
    {
        if (text[i] == '\0')
            return false;
        if (STATUS_PATTERN[i] == '_')
            continue;
        if (toupper(static_cast<unsigned char>(STATUS_PATTERN[i])) != toupper(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// "HTTP/1.1 407 ...": the three digits after the version, -1 when they are not there.
int ParseStatusCode(const char* text)
{
    if (strncasecmp(text, "HTTP/", 5) != 0)
        return -1;
    const char* space = strchr(text, ' ');
    if (space == nullptr)
        return -1;
    int code = 0;
    for (int i = 1; i <= 3; ++i)
    {
        if (!isdigit(static_cast<unsigned char>(space[i])))
            return -1;
        code = code * 10 + (space[i] - '0');
    }
    return space[4] == ' ' || space[4] == '\r' ? code : -1;
}

}  // namespace

CHttpClient::CHttpClient()
    : state(STATE_START),
      socket(-1),
      requestStart(nullptr),
      requestEnd(nullptr),
      requestCursor(nullptr),
      responseStart(nullptr),
      responseLimit(nullptr),
      responseCursor(nullptr),
      errorText("No error"),
      statusCode(-1)
{
}

CHttpClient::~CHttpClient()
{
    delete[] requestStart;
    delete[] responseStart;
}

std::string BasicProxyCredentials(const std::string& user, const std::string& password)
{
    // user-id ":" password, as the configuration's bytes (UTF-8), in base64.
    std::string pair = user + ":" + password;
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                 reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    encoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return encoded;
}

bool CHttpClient::Init(int socket, const CAddress& target, const std::string& credentials)
{
    // An IPv6 target is bracketed in the request line, and its Host field carries the port too
    // (RFC 9110, section 7.2); an IPv4 target's Host field is the address alone, as it always was.
    std::string address = HostText(target);
    std::string host = target.IsIPv6() ? AddressToString(target) : address;
    std::string authorization;
    if (!credentials.empty())
        authorization = AUTHORIZATION_FIELD + credentials + "\r\n";
    // The format's own length covers the port and both CR LF runs; +5 and the address twice
    // leave room for the expanded fields and the NUL snprintf writes.
    size_t requestSize = sizeof(REQUEST_FORMAT) - 1 + 5 + address.size() + host.size() + authorization.size();
    requestStart = new (std::nothrow) char[requestSize];
    responseStart = new (std::nothrow) char[RESPONSE_SIZE];
    if (requestStart == nullptr || responseStart == nullptr)
    {
        delete[] requestStart;
        delete[] responseStart;
        requestStart = requestEnd = requestCursor = nullptr;
        responseStart = responseLimit = responseCursor = nullptr;
        return false;
    }
    int length = snprintf(requestStart, requestSize, REQUEST_FORMAT, address.c_str(), target.port, host.c_str(),
                          authorization.c_str());
    requestEnd = requestStart + length;
    requestCursor = requestStart;
    responseCursor = responseStart;
    responseLimit = responseStart + RESPONSE_SIZE - 1;
    this->socket = socket;
    state = STATE_START;
    return true;
}

CHttpClient::EResult CHttpClient::Step()
{
    switch (state)
    {
    case STATE_START:
        // The first writable report means the TCP connect to the HTTP proxy has finished.
        state = STATE_SENDING;
        return STEP_WANT_WRITE;

    case STATE_SENDING:
        return SendRequest();

    case STATE_RECEIVING:
        return ReceiveResponse();

    case STATE_ESTABLISHED:
        return STEP_DONE;

    case STATE_FAILED:
    default:
        return STEP_FAILED;
    }
}

CHttpClient::EResult CHttpClient::SendRequest()
{
    ssize_t written = write(socket, requestCursor, static_cast<size_t>(requestEnd - requestCursor));
    if (written < 0)
    {
        int error = errno;
        if (error == EAGAIN)
            return STEP_WANT_WRITE;
        return Fail("Error while sending HTTP request: \"" + GetSocketErrorText(socket, error) + "\"");
    }
    requestCursor += written;
    if (requestCursor < requestEnd)
        return STEP_WANT_WRITE;
    state = STATE_RECEIVING;
    return STEP_WANT_READ;
}

CHttpClient::EResult CHttpClient::ReceiveResponse()
{
    ssize_t got = read(socket, responseCursor, static_cast<size_t>(responseLimit - responseCursor));
    if (got < 0)
    {
        int error = errno;
        if (error != EAGAIN)
            return Fail("Error while reading HTTP response: \"" + GetSocketErrorText(socket, error) + "\"");
        got = 0;
    }
    else if (got == 0)
    {
        // End of stream: the header can never complete, and the socket stays readable, so
        // waiting for it again would spin. The room asked for is never 0 here, because a full
        // buffer has already been rejected as too long.
        *responseCursor = '\0';
        return Reject("HTTP proxy closed the connection before the response was complete:");
    }
    responseCursor += got;
    return ParseResponse();
}

CHttpClient::EResult CHttpClient::ParseResponse()
{
    *responseCursor = '\0';
    // strstr stops at the first NUL, so a NUL in the response hides what follows it.
    if (strstr(responseStart, "\r\n\r\n") == nullptr)
    {
        if (responseCursor < responseLimit)
            return STEP_WANT_READ;
        return Reject("HTTP response too long:");
    }
    statusCode = ParseStatusCode(responseStart);
    if (static_cast<size_t>(responseCursor - responseStart) < STATUS_PATTERN_LENGTH)
        return Reject("HTTP response too short:");
    if (!MatchesStatusPattern(responseStart))
        return Reject("Unexpected HTTP response:");
    state = STATE_ESTABLISHED;
    return STEP_DONE;
}

CHttpClient::EResult CHttpClient::Reject(const char* reason)
{
    // The proxy's bytes go into a log line: escaped, they stay on the one line between the "---".
    return Fail(std::string(reason) + "\n---\n" + EscapeControlBytes(responseStart) + "\n---");
}

CHttpClient::EResult CHttpClient::Fail(const std::string& text)
{
    errorText = text;
    state = STATE_FAILED;
    return STEP_FAILED;
}

std::string CHttpClient::GetErrorText()
{
    if (state != STATE_START && requestCursor != requestStart)
    {
        // The owner may ask before a step has met the failure (the reactor reported an error or
        // a hang-up first): the socket's pending error then tells what happened, a reset for one.
        int pending = state == STATE_SENDING || state == STATE_RECEIVING ? GetSocketError(socket) : 0;
        if (pending > 0)
            Fail(std::string(state == STATE_SENDING ? "Error while sending HTTP request: \""
                                                    : "Error while reading HTTP response: \"") +
                 strerror(pending) + "\"");
        return errorText;
    }
    // Nothing of the request went out: the connect to the proxy failed, or the first write did.
    return "Connection to HTTP proxy failed: \"" + GetSocketErrorText(socket) + "\"";
}
