// Downloads a mailbox and walks it with SetMessNum.
//   get_example ADDRESS [ROUTE]      the password comes from TESSALINE_PASSWORD
#include <cstdlib>
#include <iostream>

#include <tessaline/qorvane.hpp>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: get_example ADDRESS [HOST:PORT=HOST2:PORT2]\n";
        return 2;
    }
    tessaline::Options options;
    if (argc > 2) {
        auto route = tessaline::Route::Parse(argv[2]);
        if (!route) {
            std::cerr << "not a route: " << argv[2] << "\n";
            return 2;
        }
        options.routes.push_back(*route);
    }
    const char* password = std::getenv("TESSALINE_PASSWORD");
    if (!password) {
        std::cerr << "get_example: set TESSALINE_PASSWORD to the mailbox's password\n";
        return 2;
    }

    tessaline::Qorvane ctl(options);
    ctl.LocalEmailAddress = argv[1];
    ctl.LocalPassword = password;
    try {
        ctl.GetMail();
    } catch (const tessaline::Error& e) {
        std::cerr << "GetMail failed: " << e.what() << "\n";
        return 1;
    }

    std::cout << ctl.recNumMess << " message(s)\n";
    for (int n = 1; n <= ctl.recNumMess; ++n) {  // int: an Integer would wrap after 32,767
        ctl.SetMessNum(n);
        std::cout << n << "  " << ctl.recDate << "  " << ctl.recFrom << "  " << ctl.recSubject << "\n";
    }
    return 0;
}
