// Pallik: the client engine's process. Everything happens in the client library.

#include "client/client_main.h"

int main(int argc, char* argv[])
{
    return clientMain(argc, argv);
}
