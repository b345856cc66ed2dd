// init_file.cpp - reads the instance's initialisation file once per cold start.
#include "entry/init_file.h"

#include <stdio.h>
#include <string.h>

#include "core/log.h"

static const char INIT_BASE_NAME[] = "ZIROD";

// Tries the zero-padded name first (instance 3 gives ZIROD03.INT), then the unpadded one
// (ZIROD3.INT), then the shared ZIROD.INT; from instance 10 up the first two names are the same
// file.
FILE *OpenInitFile(const char *baseName, char nameBuffer[INIT_FILE_NAME_SIZE], uint32_t instance) {
    snprintf(nameBuffer, INIT_FILE_NAME_SIZE, "%s%02u.INT", baseName, instance);
    FILE *file = fopen(nameBuffer, "r");
    if (file) return file;
    snprintf(nameBuffer, INIT_FILE_NAME_SIZE, "%s%01u.INT", baseName, instance);
    file = fopen(nameBuffer, "r");
    if (file) return file;
    snprintf(nameBuffer, INIT_FILE_NAME_SIZE, "%s.INT", baseName);
    return fopen(nameBuffer, "r");
}

// Patterns end in %3s, so word holds at most three characters and its terminator. Any other word,
// such as YES, still answers true: the line counts as handled and the flag keeps its value.
bool ReadOnOff(const char *line, const char *pattern, uint8_t *flag) {
    char word[4] = {0};
    if (sscanf(line, pattern, word) != 1) return false;
    if (strncmp(word, "OFF", 3) == 0)
        *flag = 0;
    else if (strncmp(word, "ON", 2) == 0)
        *flag = 1;
    return true;
}

void ReadInitFile(CallBlock *block) {
    DriverData *data = block->Data;
    char name[INIT_FILE_NAME_SIZE];
    FILE *file = OpenInitFile(INIT_BASE_NAME, name, block->Instance);
    if (file == nullptr) {
        err(LOG_OPERATION, "ZIROD> ColdStart() Warning, no initfile found");
        return;
    }

    char line[256];
    uint16_t lineNumber = 0;
    while (fgets(line, sizeof line, file) != nullptr) {
        lineNumber++;
        // Files written on Windows end their lines with CR LF; read them as LF.
        size_t length = strlen(line);
        if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
            line[length - 2] = '\n';
            line[length - 1] = '\0';
        }
        // Upper-casing stops at the newline, so keys and ON/OFF match in any letter case.
        for (char *c = line; *c != '\0' && *c != '\n'; ++c)
            if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');

        // The flag patterns begin with the key letter, so an indented key line fails them, while
        // the IFG pattern's leading space lets indentation through.
        if (ReadOnOff(line, "RTSCTS = %3s", &data->RTSCTSflag)) {
            err(LOG_REFUSED, "ZIROD> ReadInitFile() RTSCTSflag = %u", data->RTSCTSflag);
            continue;
        }
        if (ReadOnOff(line, "NEWUSE = %3s", &data->UsageFlag)) {
            err(LOG_REFUSED, "ZIROD> ReadInitFile() UsageFlag = %u", data->UsageFlag);
            continue;
        }
        if (ReadOnOff(line, "DEBUG = %3s", &data->DebugFlag)) {
            err(LOG_REFUSED, "ZIROD> ReadInitFile() DebugFlag = %u", data->DebugFlag);
            continue;
        }
        unsigned gap = 0;
        if (sscanf(line, " IFG = %u", &gap) == 1) {
            err(LOG_OPERATION, "ZIROD> ReadInitFile() IFG = %u", gap);
            // The gap is cut to 16 bits: 70000 becomes 4464.
            data->IFG = static_cast<uint16_t>(gap);
            continue;
        }
        // Only an empty line passes silently; a line of spaces is reported as illegal.
        if (line[0] != '\n' && line[0] != '\0')
            err(LOG_REFUSED, "ZIROD> ReadIntFile() illegal line %u in '%s'", lineNumber, name);
    }
    fclose(file);
}
