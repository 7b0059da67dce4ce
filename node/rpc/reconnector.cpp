// Reconnection with backoff (see reconnector.hpp).
#include "node/rpc/reconnector.hpp"

#include <algorithm>

#include "node/rpc/tub.hpp"

namespace merva::rpc {

Reconnector::Reconnector(Tub& tub, std::string furl,
                         util::UniqueFunction<void(std::shared_ptr<RemoteReference>)> callback)
    : tub_(tub), furl_(std::move(furl)), callback_(std::move(callback)) {
  Furl::parse(furl_);  // a malformed FURL fails here, not in every attempt
}

Reconnector::~Reconnector() {
  if (timer_.active()) timer_.cancel();
}

void Reconnector::start() { attempt(); }

// An attempt in flight is not cancelled; its callbacks find stopped_ set and neither hand out the
// reference nor schedule.
void Reconnector::stopConnecting() {
  stopped_ = true;
  if (timer_.active()) timer_.cancel();
  record_.state = "stopped";
  record_.next_attempt.reset();
}

// While connected or connecting only the delay changes; a new attempt starts only out of a wait.
void Reconnector::reset() {
  if (stopped_) return;
  delay_ = INITIAL_DELAY;
  if (!attempting_ && record_.state == "waiting") {
    if (timer_.active()) timer_.cancel();
    attempt();
  }
}

void Reconnector::attempt() {
  if (stopped_ || attempting_) return;
  attempting_ = true;
  record_.state = "connecting";
  record_.last_attempt = tub_.loop().seconds();
  record_.next_attempt.reset();
  // A fresh record for each attempt. The success callback holds it too, so the raw pointer given
  // to get_reference stays valid if record_ goes away first.
  auto connection = std::make_shared<ConnectionRecord>();
  record_.connection = connection;
  // Weak, so that a pending attempt does not keep a dropped Reconnector alive. shared_from_this
  // needs a shared_ptr owner, so start cannot be called from the constructor.
  std::weak_ptr<Reconnector> weak = shared_from_this();
  static_cast<void>(tub_.get_reference(furl_, connection.get())
                        .then(
                            [weak, connection](std::shared_ptr<RemoteReference> ref) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->attempting_ = false;
                              if (self->stopped_) return;
                              self->record_.state = "connected";
                              self->delay_ = INITIAL_DELAY;
                              self->current_ = ref;
                              // This closes the cycle: a drop schedules the next attempt, with the
                              // delay back at 1 s.
                              ref->notifyOnDisconnect([weak] {
                                auto me = weak.lock();
                                if (!me || me->stopped_) return;
                                me->schedule();
                              });
                              self->callback_(std::move(ref));
                            },
                            [weak](std::exception_ptr) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->attempting_ = false;
                              if (!self->stopped_) self->schedule();
                            }));
}

void Reconnector::schedule() {
  record_.state = "waiting";
  double now = tub_.loop().seconds();
  record_.next_attempt = now + delay_;
  std::weak_ptr<Reconnector> weak = shared_from_this();
  timer_ = tub_.loop().call_later(delay_, [weak] {
    if (auto self = weak.lock()) self->attempt();
  });
  // Grown after use, so repeated failures wait 1, 1.5, 2.25, 3.375 s and so on; the 17th wait
  // would be 656.8 s and is held at 600.
  delay_ = std::min(delay_ * FACTOR, MAX_DELAY);
}

}  // namespace merva::rpc
