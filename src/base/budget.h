// MemoryBudget: one amount of memory that several users share, and the leases they
// take from it.
//
// A user takes a lease of the bytes it is about to use (a request body and what is
// built from it, say) and gives them back by dropping the lease; a user that finds no
// room waits or gives up, so that the users together never hold more than the budget.
// The figures are what the users announce, not what the allocator hands out. What a
// user frees, though, the allocator keeps for later use by the same thread's arena
// rather than giving it back; a budget made with a `return_from` figure has every lease
// of at least that many bytes hand the heap's free memory back to the system
// (ReturnFreedMemory) when it is dropped, before its bytes go back to the budget: the
// next user that takes them then does not add to memory still held for the last one.
// The holder of such a lease frees what the lease paid for before dropping it.
//
// Threading: both classes are safe to use from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace velmora::base {

class MemoryLease;

// A user found no room in the budget now.
inline const ErrorKind ErrBudgetFull{"no room in the memory budget now"};

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  // Use through std::make_shared: leases keep the budget alive.
  explicit MemoryBudget(size_t capacity, size_t return_from = std::numeric_limits<size_t>::max())
      : capacity_(capacity), return_from_(return_from) {}

  size_t Capacity() const { return capacity_; }
  size_t InUse() const;
  // A lease of n bytes when they are free now; nullptr when not (also when n is more
  // than the whole budget).
  std::shared_ptr<MemoryLease> TryLease(size_t n);

 private:
  friend class MemoryLease;
  bool take(size_t n);
  void give(size_t n);

  const size_t capacity_;
  const size_t return_from_;
  mutable std::mutex mu_;
  size_t used_ = 0;
};

// Bytes held from a budget until the lease is dropped.
class MemoryLease {
 public:
  ~MemoryLease();
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  size_t Bytes() const;
  // Takes n more bytes when they are free now; false (nothing taken) when not.
  bool TryGrow(size_t n);

 private:
  friend class MemoryBudget;
  MemoryLease(std::shared_ptr<MemoryBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}

  std::shared_ptr<MemoryBudget> budget_;
  mutable std::mutex mu_;
  size_t bytes_;
};

}  // namespace velmora::base
