// qvn_module_save_probe FOLDER: a saving test module saves its results as CSV
// (separator ",") into FOLDER through "save/save", for
// tests/python/test_module_save.py. Exits with 1 when the save did not end.
#include <chrono>
#include <iostream>
#include <thread>

#include "saving_module.hpp"

#include "csv_nodes.hpp"

// The module gets its save settings first, then its results, and only then the request, since the
// save writes what is there when it runs. Wrong usage exits with 2, and a save error with 1 just
// as a save that did not end.
int main(int argc, char** argv) {
  using namespace qvn;
  if (argc != 2) {
    std::cerr << "usage: qvn_module_save_probe FOLDER\n";
    return 2;
  }
  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<test::FakeBlockingConnection>(
                            std::make_shared<test::FakeScript>()),
                        6};
  auto module = std::make_shared<test::SavingModule>(carrier, session);
  module->start();
  module->setString("save/directory", argv[1]);
  module->setInt("save/fileformat", 1);
  module->setString("save/csvseparator", ",");
  module->onWorker([&] {
    module->saveData["/dev8/demods/0/sample"] = test::makeNode<CoreDemodSample>(
        "/dev8/demods/0/sample", {test::demods(100, 4), test::demods(200, 2)});
    CoreString text;
    text.timestamp = 7;
    // Holds the separator, double quotes and a line break, which a CSV field can only carry when
    // quoted; the plain text below has a semicolon, which is not the separator here.
    text.value = "a,b \"quoted\"\nnext";
    module->saveData["/dev8/text"] = test::makeNode<CoreString>("/dev8/text", {{text}}, false);
    CoreString plain;
    plain.timestamp = 8;
    plain.value = "plain text; 'single' quotes";
    module->saveData["/dev8/plain"] = test::makeNode<CoreString>("/dev8/plain", {{plain}}, false);
    module->saveData["/daq/grid/mode"] =
        test::makeNode<CoreDouble>("/daq/grid/mode", {{CoreDouble(1, 2.0)}}, false);
    return 0;
  });
  module->setInt("save/save", 1);
  bool done = false;
  // 20000 polls at least 1 ms apart give the save 20 s or more.
  for (int i = 0; i < 20000 && !done; ++i) {
    done = module->getInt("save/save") == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  module->requestStop();
  module->join();
  // Looked at after join(), so that an error raised while the module stops is reported too.
  if (const auto pending = carrier.takePending()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::exception& e) {
      std::cerr << "save failed: " << e.what() << "\n";
    }
    return 1;
  }
  return done ? 0 : 1;
}
