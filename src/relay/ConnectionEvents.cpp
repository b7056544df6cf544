/*
 * Turns the pairs' reports into named events and counters. Accepted hands out connection numbers
 * offset by connectionBase. Connected and Ended update the open, byte and end-cause counters, and
 * set-up failures go through CountFailure. Every event passes through Send, which builds a
 * CLogEvent, writes it to the relay's own log and hands it to the external logger, which starts
 * the logger program only when one is set.
 */
#include "relay/ConnectionEvents.h"

#include <ctime>
#include <sstream>

#include "log/Logger.h"
#include "socketop/SocketOp.h"

namespace
{
// The error event's message when the caller gives none.
const char TARGET_FAILED[] = "connection to target failed, connection dropped";
}  // namespace

CConnectionEvents::CConnectionEvents(CNetworkReactor* reactor, const CHostEndpoint* target)
    : target(target), externalLogger(reactor)
{
    // Seconds since the epoch, kept in the counters as the start time.
    counters.startTime = time(nullptr);
}

bool CConnectionEvents::Apply(const CRelayConfig& config)
{
    eventDetails = config.eventDetails;
    // An empty program turns the logger off. A rejected one leaves the previous program in place,
    // because SetProgram changes nothing until its check passes.
    if (!config.loggerProgram.empty())
        return externalLogger.SetProgram(config.loggerProgram);
    externalLogger.ClearProgram();
    return true;
}

uint32_t CConnectionEvents::Accepted()
{
    // Pre-increment: in a process that continues from 1000, the first client gets 1001, and
    // LastConnection then also reads 1001.
    return connectionBase + ++counters.totalConnections;
}

void CConnectionEvents::Connected(const CRelayPair& pair)
{
    // Passing no pair and stage -1 leaves the bytes, duration and failure stage out of the connect
    // event.
    Send("connect", *pair.GetClientAddress(), "", CDetails{pair.Id(), -1, nullptr});
    ++counters.openConnections;
    counters.CountSetup(pair.SecondsSinceAccept());
    // Only full and resumed handshakes are counted; any other kind moves neither counter.
    int handshake = pair.TargetHandshakeKind();
    if (handshake == ISocketOp::HANDSHAKE_FULL)
        ++counters.fullHandshakes;
    else if (handshake == ISocketOp::HANDSHAKE_RESUMED)
        ++counters.resumedHandshakes;
}

void CConnectionEvents::Ended(const CRelayPair& pair, const CPairEnd& end)
{
    // A pair that never connected sent no connect event and never raised openConnections, so it is
    // reported as a set-up failure instead of being decremented.
    if (!end.connected)
        return SetupFailed(*pair.GetClientAddress(), pair.Id(), end.stage, end.proxyStatus, end.message);
    Send("disconnect", *pair.GetClientAddress(), "", CDetails{pair.Id(), -1, &pair});
    --counters.openConnections;
    counters.bytesToTarget += pair.BytesToTarget();
    counters.bytesToClient += pair.BytesToClient();
    // A negative end cause (none recorded) is counted as END_ERROR, the same fallback Send uses
    // for END_CAUSE.
    ++counters.endedPairs[pair.EndCause() >= 0 ? pair.EndCause() : CRelayCounters::END_ERROR];
    // A target that refused the client after the handshake: connected and ended as any pair
    // (its "connect" has been sent), and failed in the set-up as well, which the operator counts.
    if (end.stage != ISocketOp::STAGE_OTHER)
        CountFailure(end.stage, end.proxyStatus);
}

void CConnectionEvents::SetupFailed(const CAddress& client, uint32_t connection, int stage, int proxyStatus,
                                    const char* message)
{
    Send("error", client, message != nullptr ? message : TARGET_FAILED, CDetails{connection, stage, nullptr});
    CountFailure(stage, proxyStatus);
}

void CConnectionEvents::Dropped(const CAddress& client, uint32_t connection, const char* message)
{
    // Reports the event only: no failure counter moves.
    Send("error", client, message, CDetails{connection, ISocketOp::STAGE_OTHER, nullptr});
}

void CConnectionEvents::CountFailure(int stage, int proxyStatus)
{
    ++counters.failedConnections;
    // stage indexes failuresByStage directly and proxyStatus indexes proxyAnswers, so both must
    // lie within those tables' ranges.
    ++counters.failuresByStage[stage];
    if (stage == ISocketOp::STAGE_PROXY_ANSWER)
        ++counters.proxyAnswers[proxyStatus];
}

void CConnectionEvents::FillCounters(CRelayCounters& copy) const
{
    copy.fromOwners.loggerLaunches = externalLogger.Launches();
    copy.fromOwners.loggerFailures = externalLogger.Failures();
}

void CConnectionEvents::Send(const char* name, const CAddress& client, const char* message, const CDetails& details)
{
    CLogEvent event(&externalLogger);
    event.Field("EVENT") << name;
    event.Field("CLIENT") << AddressToString(client);
    // Read at each event, so events sent after the target changes name its new address.
    event.Field("TARGET") << AddressToString(target->Current());
    event.Field("MESSAGE") << message;
    if (eventDetails)
    {
        event.Field("CONNECTION_ID") << details.connection;
        if (details.ended != nullptr)
        {
            event.Field("BYTES_TO_TARGET") << details.ended->BytesToTarget();
            event.Field("BYTES_TO_CLIENT") << details.ended->BytesToClient();
            // Seconds are multiplied by 1000 and truncated: 1.2345 s gives 1234.
            event.Field("DURATION_MS") << static_cast<uint64_t>(details.ended->SecondsSinceAccept() * 1000);
            int cause = details.ended->EndCause();
            event.Field("END_CAUSE") << CRelayCounters::EndCauseName(cause >= 0 ? cause : CRelayCounters::END_ERROR);
        }
        if (details.stage >= 0)
            event.Field("FAILURE_STAGE") << FailureStageName(details.stage);
    }
    // The relay's log gets the braces form from operator<<. That call finishes the open field, so
    // the later Send hands on the same entries.
    std::ostringstream text;
    text << event;
    g_Logger.Log(LOG_INFO) << "Sending log " << text.str();
    // When no program is set, Run returns false and neither launches nor failures moves.
    event.Send();
}
