// Process entry of the plugin: start-up, then serving the host agent until it ends.
#include "plugins/bastions/internal/plugin/startup.h"

int main(int argc, char** argv) {
  vezevodu::plugin::InitializeBastionsPlugin(argc, argv);
  return 0;
}
