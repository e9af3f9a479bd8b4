/* fnm: glibc's fnmatch(3) as an oracle for file masks.
 *   fnm PATTERN NAME [f]    prints 1 when NAME matches PATTERN, else 0; f adds FNM_CASEFOLD.
 *   fnm                     reads lines "PATTERN<TAB>NAME<TAB>FLAG" (FLAG f or -) from standard
 *                           input and prints one 1 or 0 line for each, so that a table of cases
 *                           costs one process. */
#define _GNU_SOURCE
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>

static int Test(const char *APattern, const char *AName, const char *AFlag)
{
    const int Flags = AFlag != NULL && strcmp(AFlag, "f") == 0 ? FNM_CASEFOLD : 0;
    return fnmatch(APattern, AName, Flags) == 0;
}

int main(int argc, char **argv)
{
    if (argc >= 3) {
        printf("%d\n", Test(argv[1], argv[2], argc > 3 ? argv[3] : NULL));
        return 0;
    }
    static char Line[65536];
    while (fgets(Line, sizeof Line, stdin) != NULL) {
        Line[strcspn(Line, "\n")] = '\0';
        char *Name = strchr(Line, '\t');
        if (Name == NULL)
            return 2;
        *Name++ = '\0';
        char *Flag = strchr(Name, '\t');
        if (Flag != NULL)
            *Flag++ = '\0';
        printf("%d\n", Test(Line, Name, Flag));
    }
    return 0;
}
