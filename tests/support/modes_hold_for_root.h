#pragma once
// While it lives, the calling thread opens and looks up files as their modes
// say, also as root (whose CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH read and
// search anything): the two are taken out of the thread's effective set and
// put back at the end. Run as another user it changes nothing.

#include <cstring>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class ModesHoldForRoot
{
public:
    ModesHoldForRoot()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct less[2];
        std::memcpy(less, saved_, sizeof less);
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            less[cap / 32].effective &= ~(1u << (cap % 32));
        lowered_ = ::syscall(SYS_capset, &header_, less) == 0;
    }
    ~ModesHoldForRoot()
    {
        if (lowered_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    ModesHoldForRoot(const ModesHoldForRoot&) = delete;
    ModesHoldForRoot& operator=(const ModesHoldForRoot&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};
