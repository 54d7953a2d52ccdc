#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace vorn::test {

// Takes away, for the guard's lifetime, the capabilities by which root reads and writes
// through permission bits (they stay permitted and come back afterwards). Only the calling
// thread, and threads it starts meanwhile, lose them.
class PermissionBitsHold {
public:
    PermissionBitsHold() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    PermissionBitsHold(const PermissionBitsHold&) = delete;
    PermissionBitsHold& operator=(const PermissionBitsHold&) = delete;
    ~PermissionBitsHold() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// Makes a file or a directory unreadable (mode 0000) for this process, even when it runs as
// root, and gives it its permissions back afterwards.
class ReadDenial {
public:
    explicit ReadDenial(const std::filesystem::path& path)
        : path_(path), permissions_(std::filesystem::status(path).permissions()) {
        std::filesystem::permissions(path_, std::filesystem::perms::none);
        hold_.emplace();
    }
    ReadDenial(const ReadDenial&) = delete;
    ReadDenial& operator=(const ReadDenial&) = delete;
    ~ReadDenial() {
        hold_.reset();
        std::filesystem::permissions(path_, permissions_);
    }

    // False when it can still be opened: the test cannot show the denial here.
    bool in_effect() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        ::close(fd);
        return false;
    }

private:
    std::filesystem::path path_;
    std::filesystem::perms permissions_;
    std::optional<PermissionBitsHold> hold_;
};

// Makes a directory read-only (0555) for this process, even when it runs as root: nothing can
// be created in it or deleted from it.
class WriteDenial {
public:
    explicit WriteDenial(const std::filesystem::path& dir) : dir_(dir) {
        using std::filesystem::perms;
        std::filesystem::permissions(dir_, perms::owner_read | perms::owner_exec |
                                               perms::group_read | perms::group_exec |
                                               perms::others_read | perms::others_exec);
        hold_.emplace();
    }
    WriteDenial(const WriteDenial&) = delete;
    WriteDenial& operator=(const WriteDenial&) = delete;
    ~WriteDenial() {
        hold_.reset();
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }

    // False when a file can still be made in the directory: the test cannot show the denial.
    bool in_effect() const {
        const std::filesystem::path probe = dir_ / ".write-probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

    std::filesystem::path dir_;
    std::optional<PermissionBitsHold> hold_;
};

}  // namespace vorn::test
