/*
 * Plays scripted servers on the event loop in place of TCP connections. Opening a connection pairs
 * the next script with a link and a record; bytes sent go into the record and are split into
 * lines, and a line that fits the step in turn sets off that step's deliveries. Events are
 * scheduled on the loop, not reported from inside a call, and keep their order even when some are
 * delayed. A null events_ marks a finished connection: whatever is still scheduled then has no
 * effect.
 */
#include "socket/scripted_network.hpp"

#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <functional>

#include "socket/framing.hpp"

namespace tessaline::net {
namespace {

class ScriptedLink final : public Link, public std::enable_shared_from_this<ScriptedLink> {
public:
    ScriptedLink(asio::io_context& loop, Script script, std::shared_ptr<ScriptedNetwork::Connection> record,
                 LinkEvents& events)
        : loop_(loop), script_(std::move(script)), record_(std::move(record)), events_(&events) {}

    void Start() {
        switch (script_.connect) {
            case Script::Connect::unknown_host:
                return Later([this] { Fail(FailureStage::resolve, asio::error::host_not_found); });
            case Script::Connect::refuse:
                return Later([this] { Fail(FailureStage::connect, asio::error::connection_refused); });
            case Script::Connect::accept:
                // A turn of the loop later, as on a real connection: a StartTls right after Open
                // (TLS from the first byte) comes before the greeting.
                if (!script_.steps.empty() && script_.steps.front().after.empty()) Later([this] { Act(); });
                return;
        }
    }

    void Send(std::string bytes) override {
        if (!events_) return;
        record_->received += bytes;
        unflushed_ += bytes;
        lines_.Append(std::move(bytes));
        // Act moves next_ on, so one Send can set off several steps: with steps after "A" and "B",
        // "A\r\nB\r\n" answers both. A line that does not fit the current step is dropped, and a
        // partial line waits in lines_.
        while (auto line = lines_.TakeLine()) {
            line->resize(line->size() - 2);  // without its CR LF
            if (next_ < script_.steps.size() &&
                (script_.steps[next_].afterAnyLine || script_.steps[next_].after == *line))
                Act();
        }
    }

    void Flush() override {
        if (!unflushed_.empty()) record_->writes.push_back(std::move(unflushed_));
        // A moved-from string has no specified content, so it is emptied explicitly.
        unflushed_.clear();
    }

    void StartTls(const TlsSettings& settings, const std::string& serverName) override {
        if (!events_) return;
        // After "EHLO x\r\n" and "STARTTLS\r\n" the recorded position is 18.
        record_->upgrades.push_back({record_->received.size(), serverName, settings});
        handshaking_ = true;
        // A reply piece scheduled before this call runs first and fails the handshake. The
        // greeting comes later: Start posted only Act, which schedules its pieces behind this.
        Later([this] {
            if (!handshaking_) return;
            handshaking_ = false;
            if (script_.tlsFailure) return Fail(FailureStage::tls, script_.tlsFailure);
            events_->LinkTlsReady();
        });
    }

    void Close() override {
        Flush();
        // Already null when the server ended the connection, so only a close that came first from
        // the client is recorded.
        if (events_) record_->closedByClient = true;
        events_ = nullptr;
        paced_.clear();
        timer_.cancel();
    }

    void HangUp() {
        Later([this] { ClosedByPeer(); });
    }

private:
    // Runs f on the loop after everything scheduled before it; `pause` after the one before it
    // when the step trickles.
    template <typename F>
    void Later(F f, std::chrono::milliseconds pause = {}) {
        if (pause.count() == 0 && paced_.empty()) {
            // f holds a bare this; self keeps the link alive until it has run.
            asio::post(loop_, [self = shared_from_this(), f] {
                if (self->events_) f();
            });
            return;
        }
        // Pauses add up: two pieces with a pause of 50 ms arrive after about 50 and 100 ms, as the
        // second wait starts once the first piece is delivered.
        paced_.push_back({pause, std::function<void()>(f)});
        if (paced_.size() == 1) RunPacedAfter(pause);
    }

    void RunPacedAfter(std::chrono::milliseconds pause) {
        timer_.expires_after(pause);
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->paced_.empty()) return;
            // Moved out before it runs, because the action may call Close, which clears the queue.
            std::function<void()> action = std::move(self->paced_.front().action);
            self->paced_.pop_front();
            if (self->events_) action();
            if (!self->events_) self->paced_.clear();  // the connection is over: nothing more to deliver
            // If the action itself queued into the empty queue, a wait is already running; setting
            // the expiry again cancels it, so one wait remains.
            if (!self->paced_.empty()) self->RunPacedAfter(self->paced_.front().pause);
        });
    }

    void Act() {
        const ScriptStep& step = script_.steps[next_++];
        if (step.before) Later(step.before);
        for (const std::string& piece : step.reply) {
            Later([this, piece] {
                if (!handshaking_) return events_->LinkData(piece);
                handshaking_ = false;  // the bytes went to the handshake, which cannot read them
                Fail(FailureStage::tls, asio::error::invalid_argument);
            }, step.pause);
        }
        if (step.then == ScriptStep::Then::close) {
            Later([this] { ClosedByPeer(); }, step.pause);
        } else if (step.then == ScriptStep::Then::reset) {
            Later([this] { Fail(FailureStage::transfer, asio::error::connection_reset); }, step.pause);
        } else if (step.then == ScriptStep::Then::truncate) {
            Later([this] { Fail(FailureStage::transfer, asio::ssl::error::stream_truncated); }, step.pause);
        }
    }

    void ClosedByPeer() {
        LinkEvents* events = events_;
        events_ = nullptr;
        events->LinkClosedByPeer();
    }

    void Fail(FailureStage stage, std::error_code ec) {
        // Cleared before the report, since the receiver may call Close from inside it, and that
        // must not count as a close by the client.
        LinkEvents* events = events_;
        events_ = nullptr;
        events->LinkFailed(stage, ec);
    }

    asio::io_context& loop_;
    Script script_;
    std::shared_ptr<ScriptedNetwork::Connection> record_;
    LinkEvents* events_;
    std::size_t next_ = 0;
    bool handshaking_ = false;
    struct Paced {
        std::chrono::milliseconds pause;
        std::function<void()> action;
    };
    std::deque<Paced> paced_;  // once a step trickles, what follows waits its turn behind it
    asio::steady_timer timer_{loop_};
    ReplyReader lines_;  // what the control sent, line by line
    std::string unflushed_;  // sent since the last Flush
};

}  // namespace

std::shared_ptr<Link> ScriptedNetwork::Open(asio::io_context& loop, const std::string& host, std::uint16_t port,
                                            LinkEvents& events) {
    auto record = std::make_shared<Connection>();
    record->host = host;
    record->port = port;
    connections_.push_back(record);
    Script script;
    if (scripts_.empty()) {
        script.connect = Script::Connect::refuse;
    } else {
        script = std::move(scripts_.front());
        scripts_.pop_front();
    }
    auto link = std::make_shared<ScriptedLink>(loop, std::move(script), record, events);
    // Held weakly, so the network does not keep a dropped link alive.
    hangUps_.push_back([weak = std::weak_ptr<ScriptedLink>(link)] {
        if (auto open = weak.lock()) open->HangUp();
    });
    // Start needs shared_from_this, so it cannot run in the constructor.
    link->Start();
    return link;
}

void ScriptedNetwork::HangUp() {
    for (const auto& hangUp : hangUps_) hangUp();
}

Script SplitIntoBytes(Script script) {
    for (ScriptStep& step : script.steps) {
        std::vector<std::string> bytes;
        for (const std::string& piece : step.reply)
            for (char c : piece) bytes.emplace_back(1, c);
        // The step's pause now applies to each byte: a six-byte reply with 10 ms takes about 60
        // ms.
        step.reply = std::move(bytes);
    }
    return script;
}

// "250 ok\r\n" cut at 3 gives "250" and " ok\r\n". A cut at 0 or at the full length leaves one
// delivery; a step or position beyond the end throws std::out_of_range.
Script CutReply(Script script, std::size_t step, std::size_t at) {
    std::string whole;
    for (const std::string& piece : script.steps.at(step).reply) whole += piece;
    script.steps[step].reply.clear();
    for (std::string piece : {whole.substr(0, at), whole.substr(at)})
        if (!piece.empty()) script.steps[step].reply.push_back(std::move(piece));
    return script;
}

}  // namespace tessaline::net
