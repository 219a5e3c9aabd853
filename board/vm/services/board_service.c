/* Stand-in of one of the device's services: it only runs, under the name it is started with,
 * until it is killed. */
#include <unistd.h>

int main(void)
{
    for (;;)
        pause();
}
