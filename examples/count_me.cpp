// count_me: files itself as one running instance of an application with the Vendrake service,
// shows the census, and ends the instance when it exits.
//
//   count_me [APP] [--system | --address ADDRESS]
#include <vendrake/client.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  std::string app = "CountMe";
  std::string bus_choice = "session", address;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--system") == 0) {
      bus_choice = "system";
    } else if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
      bus_choice = "address";
      address = argv[++i];
    } else {
      app = argv[i];
    }
  }

  try {
    vendrake::Bus bus = bus_choice == "system"    ? vendrake::Bus::System()
                        : bus_choice == "address" ? vendrake::Bus::AtAddress(address)
                                                  : vendrake::Bus::Session();
    std::cout << "Vendrake " << vendrake::Public(bus).GetVersion() << '\n';

    // One object per running instance: created here, released when `instance` goes out of scope.
    vendrake::Connection instance(bus);
    instance.Initialize(app);
    instance.StartNetworkValidation();

    for (const vendrake::ApplicationCount& a : vendrake::Snapshot(bus).Applications) {
      std::cout << a.Name << ": " << a.NetCount << " running on the network\n";
      for (const vendrake::MachineCount& m : a.Machines)
        std::cout << "  " << m.IPAddress << ": " << m.AppCount << '\n';
    }
    instance.Terminate();
  } catch (const vendrake::Error& e) {
    std::cerr << "count_me: " << e.Description << " (error " << e.Number << ", " << e.Name << ")\n";
    return 1;
  }
  return 0;
}
