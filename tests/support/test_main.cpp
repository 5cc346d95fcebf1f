// The main of every unit test program.
#include <gtest/gtest.h>

// Defined by the machine records, when a test program links them.
extern "C" void tq_machine_names_from_hosts_file() __attribute__((weak));

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Tests name machines that exist nowhere: their names are looked up in
    // the hosts file only, so that a slow name service cannot time a test out.
    if (tq_machine_names_from_hosts_file) tq_machine_names_from_hosts_file();
    return RUN_ALL_TESTS();
}
