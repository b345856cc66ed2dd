// trace_observer.cpp - the simulator's requests and replies through the line
// decoder, so that its verbose output reads like the line trace.
#include <memory>

#include "dazaraz/sim.h"
#include "linetrace.h"

namespace dazaraz::sim {

std::function<void(const RequestRecord &)> TraceObserver(std::function<void(const std::string &)> sink) {
    namespace lt = linetrace;
    struct State {
        explicit State(lt::Decoder::Sink s) : decoder(std::move(s)) {}
        lt::Decoder decoder;
        const std::int64_t originMicros = lt::NowMicros();
        const std::chrono::steady_clock::time_point originSteady = std::chrono::steady_clock::now();
        std::int64_t Micros(std::chrono::steady_clock::time_point t) const {
            return originMicros + std::chrono::duration_cast<std::chrono::microseconds>(t - originSteady).count();
        }
    };
    auto state = std::make_shared<State>(std::move(sink));
    // Called on the simulator's one thread, so the decoder needs no lock.
    return [state](const RequestRecord &r) {
        state->decoder.Feed(lt::Direction::ToController, state->Micros(r.arrival), r.raw);
        // The reply went out paced: its first byte at replyStart, its last
        // when it was complete.
        if (!r.reply.empty()) {
            const std::string_view reply = r.reply;
            state->decoder.Feed(lt::Direction::FromController, state->Micros(r.replyStart),
                                reply.substr(0, reply.size() - 1));
            state->decoder.Feed(lt::Direction::FromController, state->Micros(r.replied), reply.substr(reply.size() - 1));
        }
        if (!r.valid && !r.problem.empty()) state->decoder.Note(state->Micros(r.replied), "refused: " + r.problem);
    };
}

}  // namespace dazaraz::sim
