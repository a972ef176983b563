#include <cstdio>
int main() { std::puts("qkd: not built yet"); return 1; }
