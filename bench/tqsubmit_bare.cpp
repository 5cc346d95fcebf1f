// A program that does nothing, linked with the submit command's libraries:
// the floor that floor_bench compares the submit command's start with.
int main() { return 0; }
