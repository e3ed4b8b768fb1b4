// A C++ program that does nothing: the floor for the program's peak memory.
int main()
{
    return 0;
}
