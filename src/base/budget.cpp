/*
 * Lends bytes from a fixed capacity: take and give move used_ under the budget's mutex, and a
 * lease charges through them and returns its total when destroyed.
 */
#include "base/budget.h"

#include "base/heap.h"

namespace velmora::base {

size_t MemoryBudget::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool MemoryBudget::take(size_t n) {
  std::lock_guard lk(mu_);
  // Subtracting keeps the test from wrapping, as used_ + n could for a huge n.
  if (n > capacity_ - used_) return false;
  used_ += n;
  return true;
}

void MemoryBudget::give(size_t n) {
  std::lock_guard lk(mu_);
  // Stops at zero instead of wrapping.
  used_ -= n < used_ ? n : used_;
}

std::shared_ptr<MemoryLease> MemoryBudget::TryLease(size_t n) {
  if (!take(n)) return nullptr;
  return std::shared_ptr<MemoryLease>(new MemoryLease(shared_from_this(), n));
}

MemoryLease::~MemoryLease() {
  if (!budget_) return;
  if (bytes_ >= budget_->return_from_) ReturnFreedMemory();
  budget_->give(bytes_);
}

size_t MemoryLease::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

bool MemoryLease::TryGrow(size_t n) {
  std::lock_guard lk(mu_);
  if (!budget_->take(n)) return false;
  bytes_ += n;
  return true;
}

}  // namespace velmora::base
