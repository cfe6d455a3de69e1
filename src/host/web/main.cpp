// orvelo-mail-webhost: the back-end and the page over HTTP on 127.0.0.1.
#include "host/web/program.h"

int main(int argc, char** argv) { return ovmail::host::run_web_host(argc, argv); }
