#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::test {

// Makes a directory unreadable for this process, even when it runs as root: root reads
// through permission bits by CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so those leave the
// effective set for the guard's lifetime (they stay permitted and come back afterwards).
class ReadDenial {
public:
    explicit ReadDenial(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::permissions(dir_, std::filesystem::perms::none);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ReadDenial(const ReadDenial&) = delete;
    ReadDenial& operator=(const ReadDenial&) = delete;
    ~ReadDenial() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    }

    // False when the directory can still be opened: the test cannot show the denial here.
    bool in_effect() const {
        std::error_code ec;
        std::filesystem::directory_iterator probe(dir_, ec);
        return static_cast<bool>(ec);
    }

private:
    std::filesystem::path dir_;
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

}  // namespace vorn::test
