// The application's entry as the diagnostic modes see it: an application
// object, the mode's entry when its variable is present, then the event loop,
// which the mode ends with its exit status. Where the application would idle
// because the mode started nothing, this one says so and exits, so that tests
// need not wait for an idle process.
//
// "--seconds-per-minute S" shortens the long-call test's minute.
#include "LongCallTest.h"
#include "NeuralSelfTest.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--seconds-per-minute") {
    LongCallTest::setSecondsPerMinuteForTesting(std::atof(argv[2]));
  }
  bool started = false;
  if (std::getenv("OMBRELIN_NEURALTEST")) {
    started = NeuralSelfTest::runIfRequested();
  } else if (std::getenv("OMBRELIN_LONGTEST")) {
    started = LongCallTest::runIfRequested();
  }
  if (!started) {
    std::printf("started nothing\n");
    return 0;
  }
  return app.exec();
}
