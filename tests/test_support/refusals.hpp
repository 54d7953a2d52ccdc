#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vorn::test {

// Sets an attribute flag of the file system on a file or folder for the guard's lifetime, as
// chattr does: FS_IMMUTABLE_FL (nothing may change it, nor rename or delete it) or FS_APPEND_FL
// (a folder keeps every entry it has).
class AttributeHold {
public:
    AttributeHold(const std::filesystem::path& path, int flag) : path_(path), flag_(flag) {
        in_effect_ = change(true);
    }
    AttributeHold(const AttributeHold&) = delete;
    AttributeHold& operator=(const AttributeHold&) = delete;
    ~AttributeHold() {
        if (in_effect_) change(false);
    }

    // False where the file system or the process may not set it: the test cannot show it here.
    bool in_effect() const { return in_effect_; }

private:
    bool change(bool on) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (changed) {
            flags = on ? (flags | flag_) : (flags & ~flag_);
            changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return changed;
    }

    std::filesystem::path path_;
    int flag_;
    bool in_effect_ = false;
};

// A tmpfs of `size` bytes mounted on an empty folder for the guard's lifetime: a disk that is
// nearly full.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, const std::string& size) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    // False where this process may not mount.
    bool in_effect() const { return mounted_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// A resource limit of this process lowered to `soft` for the guard's lifetime:
// RLIMIT_FSIZE (a write past it fails with EFBIG, as on a full disk; SIGXFSZ is ignored
// meanwhile so the write fails rather than ending the process) or RLIMIT_NOFILE (no descriptor
// numbered `soft` or above can be opened).
class LoweredLimit {
public:
    LoweredLimit(int resource, rlim_t soft) : resource_(resource) {
        if (resource_ == RLIMIT_FSIZE) previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(resource_, &original_) != 0 || soft > original_.rlim_cur) return;
        rlimit lowered = original_;
        lowered.rlim_cur = soft;
        in_effect_ = ::setrlimit(resource_, &lowered) == 0;
    }
    LoweredLimit(const LoweredLimit&) = delete;
    LoweredLimit& operator=(const LoweredLimit&) = delete;
    ~LoweredLimit() {
        if (in_effect_) ::setrlimit(resource_, &original_);
        if (resource_ == RLIMIT_FSIZE) ::signal(SIGXFSZ, previous_handler_);
    }

    // False when the limit was lower already or could not be changed.
    bool in_effect() const { return in_effect_; }

private:
    int resource_;
    sighandler_t previous_handler_ = SIG_DFL;
    rlimit original_{};
    bool in_effect_ = false;
};

}  // namespace vorn::test
