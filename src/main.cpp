#include "run.hpp"
#include "shell/plugins/sql_helper.hpp"

int main(int argc, char** argv) {
    // A helper run of the program does its one job and nothing of the window's start.
    if (auto status = vorn::shell::run_sql_helper_if_asked(argc, argv)) return *status;
    vorn::run(argc, argv);
}
