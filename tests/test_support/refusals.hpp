#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

}  // namespace vorn::test
