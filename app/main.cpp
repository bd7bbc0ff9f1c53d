#include <cstdio>

int main()
{
    std::puts("verumina: the tone engine is built; there is no window yet.");
    return 0;
}
