// The executable runs its command line and nothing else.
#include "cmd/root.h"

int main(int argc, char** argv) { return orvalis::cmd::Execute(argc, argv); }
