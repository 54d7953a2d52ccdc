#include <gtest/gtest.h>

#include "store/local_store.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

TEST(LocalStore, AddedFoldersAreListedOldestFirst) {
    TempDir dir;
    auto store = LocalStore::open(dir.path() / "vorn.db");
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->add_folder("/b", "B", "cemu", 20));
    ASSERT_TRUE(store->add_folder("/a", "A", "ryujinx", 10));
    auto folders = store->list_folders();
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 2u);
    EXPECT_EQ((*folders)[0].path, "/a");
    EXPECT_EQ((*folders)[1].path, "/b");
}

}  // namespace
}  // namespace vorn
