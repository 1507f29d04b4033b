// First launch: download and settings merge.

#include "service/bootstrap.h"

namespace ombrel::service {

BootstrapProgress BootstrapState::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

void BootstrapState::begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = BootstrapProgress();
  progress_.active = true;
}

void BootstrapState::update(const BootstrapProgress& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = progress;
}

BootstrapState& bootstrap_state() {
  static BootstrapState* state = new BootstrapState();
  return *state;
}

void _bootstrap_db(const ServiceContext& ctx) { (void)ctx; }

void _bootstrap_env(const ServiceContext& ctx) { (void)ctx; }

}  // namespace ombrel::service
