// A library in the place of the runtime's libjvm that lacks the VM's entry point.

extern "C" __attribute__((visibility("default"))) int orvinta_stub_jvm()
{
    return 0;
}
