#include "run.hpp"

int main(int argc, char** argv) {
    vorn::run(argc, argv);
}
