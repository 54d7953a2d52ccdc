#include <gtest/gtest.h>

#include "shell/plugins/sql_helper.hpp"

int main(int argc, char** argv) {
    if (auto status = vorn::shell::run_sql_helper_if_asked(argc, argv)) return *status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
