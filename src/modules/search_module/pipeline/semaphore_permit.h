#pragma once
// One permit of a semaphore, held by whoever owns this object: taken when it
// is made, given back exactly once when its last owner goes away, so neither
// an error nor a thread that never started can keep it.

#include <semaphore>
#include <utility>

class SemaphorePermit {
public:
    explicit SemaphorePermit(std::binary_semaphore& semaphore) : semaphore_(&semaphore) { semaphore_->acquire(); }
    SemaphorePermit(SemaphorePermit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
    SemaphorePermit& operator=(SemaphorePermit&&) = delete;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit()
    {
        if (semaphore_)
            semaphore_->release();
    }

private:
    std::binary_semaphore* semaphore_;
};
