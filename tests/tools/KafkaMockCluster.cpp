// A Kafka cluster of three brokers for the tests, in a process of its own:
// librdkafka's mock cluster.
//
//   vt_kafka_mock CONTROL-FILE [TOPIC:PARTITIONS | !TOPIC ...]
//
// Creates the topics (each replicated on the three brokers); a topic given
// as "!TOPIC" is one the cluster says does not exist (the mock cluster would
// otherwise create any topic a client asks for, as a broker with automatic
// creation does). Prints
// "bootstrap HOST:PORT,..." on a line of its own, then follows CONTROL-FILE,
// which the test appends lines to:
//   down N   broker N (1..3) stops answering;
//   up N     it answers again;
//   quit     the cluster ends.
// It ends on its own after ten minutes.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: vt_kafka_mock CONTROL-FILE [TOPIC:PARTITIONS | !TOPIC ...]\n";
        return 2;
    }
    char error[512] = {};
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    if (rk == nullptr) {
        std::cerr << "rd_kafka_new: " << error << "\n";
        return 1;
    }
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 3);
    if (cluster == nullptr) {
        std::cerr << "the mock cluster could not be started\n";
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("!")) {
            rd_kafka_mock_topic_set_error(cluster, arg.substr(1).c_str(), RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
            continue;
        }
        const size_t colon = arg.rfind(':');
        const std::string topic = arg.substr(0, colon);
        const int partitions = colon == std::string::npos ? 1 : std::stoi(arg.substr(colon + 1));
        if (rd_kafka_mock_topic_create(cluster, topic.c_str(), partitions, 3) != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::cerr << "topic " << topic << " could not be created\n";
            return 1;
        }
    }
    std::cout << "bootstrap " << rd_kafka_mock_cluster_bootstraps(cluster) << std::endl;

    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::streamoff readUpTo = 0;
    bool quit = false;
    while (!quit && std::chrono::steady_clock::now() < end) {
        std::ifstream control(argv[1]);
        if (control) {
            control.seekg(readUpTo);
            std::string line;
            while (std::getline(control, line)) {
                if (control.eof()) break;  // a line not finished yet
                readUpTo = control.tellg();
                std::istringstream words(line);
                std::string command;
                int broker = 0;
                words >> command >> broker;
                if (command == "quit") {
                    quit = true;
                } else if (command == "down") {
                    rd_kafka_mock_broker_set_down(cluster, broker);
                    std::cout << "down " << broker << std::endl;
                } else if (command == "up") {
                    rd_kafka_mock_broker_set_up(cluster, broker);
                    std::cout << "up " << broker << std::endl;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
    return 0;
}
